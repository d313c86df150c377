// Soft-clip projection between mates: an insertion or deletion that one mate shows near the other mate's clipped
// end is spliced into the other mate when the bases next to it agree, first family-wide, then pair by pair.
#include "algo/umi/SoftClipProjection.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "algo/umi/UmiContext.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

// Each scan stops at the first operation that is not a clip. The index pointers are written only
// when a soft clip is met, so a caller that reads them must preset them. For 5H3S90M7S the result
// is lead 3 at index 1 and trail 7 at index 3.
bool getSoftClipLens(const uint32_t* cigar, int n, int& lead, int& trail, int* leadIndex, int* trailIndex) {
    lead = trail = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        lead += (int)cigar_oplen(cigar[i]);
        if (leadIndex) *leadIndex = i;
    }
    for (int i = n - 1; i >= 0; --i) {
        const uint32_t op = cigar_op(cigar[i]);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        trail += (int)cigar_oplen(cigar[i]);
        if (trailIndex) *trailIndex = i;
    }
    return lead + trail > 0;
}

bool bamGetSoftClipLens(const bam1_t* b, int& lead, int& trail, int* leadIndex, int* trailIndex) {
    return getSoftClipLens(bam_get_cigar(b), b->core.n_cigar, lead, trail, leadIndex, trailIndex);
}

int alignedLength(const uint32_t* cigar, int n) {
    int len = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(cigar[i]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) len += (int)cigar_oplen(cigar[i]);
    }
    return len;
}

// Walks the CIGAR with p on the reference and q on the read, and files each event under p as it
// stands before the operation. From pos 100, 5S20M2D10M gives the clip at 100 with offset 0 and
// the deletion at 120 with offset 25, after which p is 122. A position holds one entry, so a later
// event at the same p replaces the earlier: of 5S2I at the start only the insertion remains.
CigarEventMap buildCigarEventMap(const Read* r) {
    CigarEventMap m;
    int64_t p = r->pos;
    int q = 0;
    for (int i = 0; i < r->n_cigar; ++i) {
        const uint32_t op = cigar_op(r->cigar[i]), len = cigar_oplen(r->cigar[i]);
        if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            m[p] = CigarEvent{(int)op, (int)len, q};
        } else if (op == BAM_CDEL) {
            m[p] = CigarEvent{(int)op, (int)len, q};
            p += len;
        } else if (cigar_consumes_ref(op)) {
            p += len;
        }
        if (cigar_consumes_query(op)) q += (int)len;
    }
    return m;
}

namespace {

constexpr uint32_t kMID = BLOCK_MATCH | BLOCK_INS | BLOCK_DEL;
constexpr uint32_t kAll = BLOCK_MATCH | BLOCK_INS | BLOCK_DEL | BLOCK_SOFTCLIP;

// The read offset at reference position x: the read start of the first block from x when it starts at x.
int readOffsetAt(const Read* r, int64_t x) {
    // The range is half open, so r->end has no offset either. Callers take -1 as a sign that the
    // event cannot be placed in this read.
    if (x < 0 || x < (int64_t)r->pos || x >= (int64_t)r->end) return -1;
    ReadBlock blk;
    r->initBlocks(blk, (Locus)x, r->end, kMID);
    if (!r->nextBlock(blk)) return -1;
    return (int64_t)blk.rstart == x ? blk.qstart : -1;
}

// Compares the l bases just before ai and bi, those two excluded, so l must not exceed either
// offset.
int mismatchesLeft(const char* a, int ai, const char* b, int bi, int l) {
    int m = 0;
    for (int k = 1; k <= l; ++k)
        if (a[ai - k] != b[bi - k]) ++m;
    return m;
}

// Starts at ai and bi themselves, so l must not exceed the bases remaining in either read.
int mismatchesRight(const char* a, int ai, const char* b, int bi, int l) {
    int m = 0;
    for (int k = 0; k < l; ++k)
        if (a[ai + k] != b[bi + k]) ++m;
    return m;
}

// Keeps neighbouring operations merged: 10M followed by 5M becomes one 15M. The length sits above
// the four operation bits, so adding len << 4 leaves the operation intact. A length of zero or
// less adds nothing, which lets callers push without testing first.
void push(std::vector<uint32_t>& c, uint32_t op, int len) {
    if (len <= 0) return;
    if (!c.empty() && cigar_op(c.back()) == op)
        c.back() += (uint32_t)len << 4;
    else
        c.push_back((uint32_t)len << 4 | op);
}

uint32_t opOfKind(uint32_t kind) {
    switch (kind) {
    case BLOCK_INS: return BAM_CINS;
    case BLOCK_DEL: return BAM_CDEL;
    case BLOCK_SOFTCLIP: return BAM_CSOFT_CLIP;
    default: return BAM_CMATCH;
    }
}

// Builds a copy of self that differs in position, end and CIGAR; bases, qualities, flag, mate
// fields and aux data are taken over. The query length check comes first because the record is
// written with self->len bases, and a CIGAR covering more or fewer would not fit them. The caller
// owns the result.
BAMRead* makeRead(const Read* self, const std::vector<uint32_t>& cigar, int64_t pos) {
    if ((int)cigar_qlen(cigar.data(), (int)cigar.size()) != self->len) return nullptr;
    const BAMRead* b = dynamic_cast<const BAMRead*>(self);
    if (!b) return nullptr;
    const bam1_t* raw = &b->bam;
    const uint8_t* aux = bam_get_aux(raw);
    // The aux data is the tail of the record, so its length is what follows its start.
    const int auxLen = (int)(raw->data_len - (aux - raw->data));
    bam1_t out{};
    const int32_t end = (int32_t)(pos + cigar_rlen(cigar.data(), (int)cigar.size()));
    bam_build(&out, self->name, self->name ? (int)strlen(self->name) : 0, self->flag, self->tid, (int32_t)pos, end,
              self->mapq, (int)cigar.size(), cigar.data(), self->mtid, (int32_t)self->mpos, self->isize, self->len,
              self->getBases(), self->getQuals(), auxLen, aux);
    BAMRead* r = new BAMRead(&out, self->header, 0);
    r->rg = self->rg;
    r->input = self->input;
    // The scratch record's buffer is released only after the new read has been constructed from
    // it.
    free(out.data);
    return r;
}

}  // namespace

BAMRead* spliceIndelEvent(const Read* self, const Read* mate, const IndelEvent& e) {
    if (e.length <= 0 || self->n_cigar == 0 || mate->n_cigar == 0) return nullptr;
    std::vector<uint32_t> c;
    ReadBlock blk;
    // Right side: self is kept up to the event and the mate's layout is used after it. If self is
    // 30M at 100 and the event is a 2-base deletion at 125, cOff is 25, b moves to 127 and 5 bases
    // remain, giving 25M2D5M. The start of self does not move.
    if (e.side > 0) {
        int64_t b = e.pos;
        int cOff = readOffsetAt(self, b);
        if (cOff < 0) return nullptr;
        self->initBlocks(blk, self->pos, (Locus)b, kAll);
        while (self->nextBlock(blk)) {
            // Blocks without reference length at b lie where the event goes.
            if ((blk.kind == BLOCK_INS || blk.kind == BLOCK_SOFTCLIP) && (int64_t)blk.rstart >= b) continue;
            if (blk.kind == BLOCK_DEL)
                push(c, BAM_CDEL, (int)(blk.rend - blk.rstart));
            else
                push(c, opOfKind(blk.kind), blk.qend - blk.qstart);
        }
        // With the event at self's first aligned base, the loop has skipped the leading clip, so
        // the cOff bases before it are put back as a clip.
        if (c.empty()) push(c, BAM_CSOFT_CLIP, cOff);
        push(c, (uint32_t)e.op, e.length);
        if (e.op == BAM_CDEL)
            b += e.length;
        else
            cOff += e.length;
        int remaining = self->len - cOff;
        // The insertion needs more bases than self has after the event: with length 30, offset 28
        // and 3 inserted bases, remaining is -1.
        if (remaining < 0) return nullptr;
        mate->initBlocks(blk, (Locus)b, mate->end, kAll);
        while (remaining > 0 && mate->nextBlock(blk)) {
            // The mate's own copy of the insertion starts at the event and has already been
            // pushed. A deletion needs no such test, since b is already past it.
            if (blk.kind == BLOCK_INS && e.op == BAM_CINS && (int64_t)blk.rstart == e.pos) continue;
            if (blk.kind == BLOCK_DEL) {
                push(c, BAM_CDEL, (int)(blk.rend - blk.rstart));
            } else if (blk.kind == BLOCK_SOFTCLIP) {
                // A clip in the mate gives no alignment to follow, so all the bases still to place
                // are clipped.
                push(c, BAM_CSOFT_CLIP, remaining);
                remaining = 0;
            } else {
                const int take = std::min(remaining, blk.qend - blk.qstart);
                push(c, opOfKind(blk.kind), take);
                remaining -= take;
            }
        }
        // The mate's blocks ran out before self's bases did; the rest stays clipped so that the
        // CIGAR still covers the whole read.
        if (remaining > 0) push(c, BAM_CSOFT_CLIP, remaining);
        return makeRead(self, c, self->pos);
    }
    // Left side: d is the first reference position right of the event, want the number of self's
    // bases to place left of the event, and have the mate's bases before d. For self 10S40M at 122
    // and a mate 30M2D20M at 90, the deletion at 120 gives d 122, want 10 and have 30. The result
    // is 10M2D40M, starting at 110.
    const int64_t d = e.pos + (e.op == BAM_CDEL ? e.length : 0);
    int want = readOffsetAt(self, d);
    int have = readOffsetAt(mate, d);
    if (want < 0 || have < 0) return nullptr;
    // The inserted bases lie just before d and are pushed as the event itself. A negative want
    // means that self holds only part of the insertion.
    if (e.op == BAM_CINS) want -= e.length;
    mate->initBlocks(blk, mate->pos, (Locus)d, kAll);
    while (mate->nextBlock(blk)) {
        // The event itself is reached; it is pushed once, after the loop.
        if ((int64_t)blk.rstart == e.pos && blk.kind != BLOCK_MATCH && blk.kind != BLOCK_SOFTCLIP) break;
        if (blk.kind == BLOCK_DEL) {
            // A deletion ahead of the first base taken is dropped, so the new CIGAR cannot begin
            // with one.
            if (!c.empty()) push(c, BAM_CDEL, (int)(blk.rend - blk.rstart));
            continue;
        }
        const int h = blk.qend - blk.qstart;
        // After the subtraction, have counts the mate's bases between this block and the event. If
        // that is already enough for want, the block lies left of self's first base and is passed
        // over; otherwise only its right-hand part is used. In the example above, 30M leaves have
        // at 0 and gives 10 bases.
        have -= h;
        if (have >= want) continue;
        const int use = std::min(h, want - have);
        push(c, opOfKind(blk.kind), use);
        want -= use;
    }
    // The mate starts later than self needs, so self's outermost bases stay clipped. With want 10
    // and only 6 mate bases, the CIGAR begins 4S6M.
    if (want > 0) {
        if (!c.empty() && cigar_op(c.front()) == BAM_CSOFT_CLIP)
            c.front() += (uint32_t)want << 4;
        else
            c.insert(c.begin(), (uint32_t)want << 4 | BAM_CSOFT_CLIP);
    }
    // Shortens the insertion to the bases self has: 2 bases before d and an insertion of 5 give
    // want -3, so 2I is pushed.
    if (want < 0)
        push(c, (uint32_t)e.op, e.length + want);
    else
        push(c, (uint32_t)e.op, e.length);
    self->initBlocks(blk, (Locus)d, self->end, kAll);
    while (self->nextBlock(blk)) {
        // This is self's old leading clip, whose bases have just been placed to the left of d.
        if (blk.kind == BLOCK_SOFTCLIP && (int64_t)blk.rstart == d) continue;
        if (blk.kind == BLOCK_DEL)
            push(c, BAM_CDEL, (int)(blk.rend - blk.rstart));
        else
            push(c, opOfKind(blk.kind), blk.qend - blk.qstart);
    }
    // The right end of self is the fixed point, so the start follows from the reference length of
    // the new CIGAR.
    const int64_t pos = (int64_t)self->end - cigar_rlen(c.data(), (int)c.size());
    if (pos < 0) return nullptr;
    return makeRead(self, c, pos);
}

int applyPairEvents(std::pair<BAMRead*, BAMRead*>& pair, std::vector<Read*>& created, const IndelEvent& e1,
                    const IndelEvent& e2) {
    // Both reads are built before the pair is changed, because the second splice reads the first
    // mate. One splice may fail while the other still takes effect.
    BAMRead* n1 = e1.length > 0 ? spliceIndelEvent(pair.first, pair.second, e1) : nullptr;
    BAMRead* n2 = e2.length > 0 ? spliceIndelEvent(pair.second, pair.first, e2) : nullptr;
    if (n1) created.push_back(n1);
    if (n2) created.push_back(n2);
    if (n1) pair.first = n1;
    if (n2) pair.second = n2;
    return n1 || n2 ? 1 : 0;
}

namespace {

// A soft clip at x does not block, since a clip is what a projected event may replace.
bool blocksAt(const CigarEventMap& m, int64_t x) {
    auto it = m.find(x);
    return it != m.end() && it->second.op != BAM_CSOFT_CLIP;
}

}  // namespace

int projectSoftClips(const UMIParam& param, std::pair<int64_t, int64_t>& key,
                     std::vector<std::pair<BAMRead*, BAMRead*>>& pairs, std::vector<Read*>& created) {
    const size_t n = pairs.size();
    if (n == 0) return 0;
    const bool debug = param.debug > 2;
    int result = 0;
    size_t countL = 0, countR = 0;
    IndelEvent sharedL, sharedR;
    for (size_t i = 0; i < n; ++i) {
        auto& pr = pairs[i];
        // Everything below relies on this order: the first mate is the one clipped on the left,
        // the second the one clipped on the right.
        if (!(pr.second->flag & 0x10) && (pr.first->flag & 0x10)) std::swap(pr.first, pr.second);
        const Read* r1 = pr.first;
        const Read* r2 = pr.second;
        const char* b1 = r1->getBases();
        const char* b2 = r2->getBases();
        const CigarEventMap m1 = buildCigarEventMap(r1), m2 = buildCigarEventMap(r2);
        if (m1.empty() || m2.empty()) continue;
        int lead1, trail1, lead2, trail2;
        getSoftClipLens(r1->cigar, r1->n_cigar, lead1, trail1, nullptr, nullptr);
        getSoftClipLens(r2->cigar, r2->n_cigar, lead2, trail2, nullptr, nullptr);
        const int64_t start1 = r1->pos, start2 = r2->pos, end1 = r1->end, end2 = r2->end;
        // Left: an event of read 2 into read 1's leading soft clip.
        if (m1.begin()->second.op == BAM_CSOFT_CLIP && m1.begin()->first == start1 && start1 >= start2) {
            for (const auto& [x, ev] : m2) {
                if (ev.op != BAM_CINS && ev.op != BAM_CDEL) {
                    if (x > start1) break;
                    continue;
                }
                if (blocksAt(m1, x)) break;
                // y is the first reference position after the event. If it lies before start1,
                // read 1 has no aligned base there to anchor the splice.
                const int64_t y = ev.op == BAM_CINS ? x : x + ev.length;
                if (y < start1) continue;
                const int off1 = readOffsetAt(r1, y);
                if (off1 < 0) break;
                // ev.offset is the read offset before the event, so an insertion's own bases are
                // added to bring both offsets to y. The comparison then runs leftwards and
                // includes the inserted bases.
                const int off2 = ev.offset + (ev.op == BAM_CINS ? ev.length : 0);
                const int l = std::min(off1, off2);
                if (l < 1) continue;
                const int mm = mismatchesLeft(b1, off1, b2, off2, l);
                if (ev.op == BAM_CINS && l < ev.length) continue;
                // The tolerance grows with the clip up to a cap: a clip of 2 allows 0 mismatches,
                // 9 allows 3, and 12 or more allow 4.
                if (mm > std::min(lead1 / 3, 4)) continue;
                if (debug)
                    fprintf(stderr, "%s project %d%c at %d L scl %d mismatch %d l %d\n", r1->name, ev.length,
                            ev.op == BAM_CINS ? 'I' : 'D', (int)(x + 1), lead1, mm, l);
                const IndelEvent here{ev.op, ev.length, (int)x, -1};
                // The first pair sets the event for the family; later pairs count only if
                // operation, length and position all agree with it.
                if (i == 0) {
                    ++countL;
                    sharedL = here;
                } else if (here.op == sharedL.op && here.length == sharedL.length && here.pos == sharedL.pos) {
                    ++countL;
                }
            }
        }
        // Right: an event of read 1 into read 2's trailing soft clip.
        if (!m2.empty() && std::prev(m2.end())->second.op == BAM_CSOFT_CLIP && std::prev(m2.end())->first == end2 &&
            end1 >= end2) {
            // Goes from right to left, so the first indel of read 1 not past end2 is the one
            // nearest to the clip. It alone is tried: the loop ends after it, accepted or not.
            for (auto it = m1.rbegin(); it != m1.rend(); ++it) {
                const int64_t x = it->first;
                const CigarEvent& ev = it->second;
                if ((ev.op != BAM_CINS && ev.op != BAM_CDEL) || x <= start1) continue;
                if (blocksAt(m2, x)) break;
                if (x > end2) continue;
                const int off2 = readOffsetAt(r2, x);
                if (off2 >= 0) {
                    const int off1 = ev.offset;
                    // Compares from the event to the nearer read end. For an insertion ev.offset
                    // is its first inserted base, so those bases are compared too.
                    const int h = std::min(r2->len - off2, r1->len - off1);
                    bool accept = true;
                    int mm = 0;
                    if (h > 0)
                        mm = mismatchesRight(b2, off2, b1, off1, h);
                    else if (ev.op == BAM_CDEL)
                        accept = false;
                    if (ev.op == BAM_CINS && h < ev.length) accept = false;
                    if (accept && mm <= std::min(trail2 / 3, 4)) {
                        if (debug)
                            fprintf(stderr, "%s project %d%c at %d R scl %d mismatch %d l %d\n", r1->name,
                                    ev.length, ev.op == BAM_CINS ? 'I' : 'D', (int)(x + 1), trail2, mm, h);
                        const IndelEvent here{ev.op, ev.length, (int)x, +1};
                        if (i == 0) {
                            ++countR;
                            sharedR = here;
                        } else if (here.op == sharedR.op && here.length == sharedR.length && here.pos == sharedR.pos) {
                            ++countR;
                        }
                    }
                }
                break;
            }
        }
    }
    // Each side must be shown by all pairs or by none, and at least one side must be shown. With 3
    // pairs, counts 3 and 0 pass, while 3 and 2 leave both events to the pairwise step.
    if ((countL == 0 || countL == n) && (countR == 0 || countR == n) && (countL || countR)) {
        key = {INT64_MIN, INT64_MAX};
        for (size_t i = 0; i < n; ++i) {
            applyPairEvents(pairs[i], created, countL ? sharedL : IndelEvent{}, countR ? sharedR : IndelEvent{});
            if (i == 0) {
                int l1, t1, l2, t2;
                getSoftClipLens(pairs[0].first->cigar, pairs[0].first->n_cigar, l1, t1, nullptr, nullptr);
                getSoftClipLens(pairs[0].second->cigar, pairs[0].second->n_cigar, l2, t2, nullptr, nullptr);
                // The new range runs from the first pair's unclipped start to its unclipped end,
                // read after the splice because that can move both. A first mate at 110 without a
                // clip and a second ending at 162 with 4S give 110 to 166.
                key = {(int64_t)pairs[0].first->pos - l1, (int64_t)pairs[0].second->end + t2};
            }
        }
        result = 1;
    }
    // Pairwise step, on the reads as the family-wide step left them, hence the fresh positions and
    // event maps. No clip is needed here: a mate may have been aligned straight across the indel,
    // with mismatches in its place.
    for (auto& pr : pairs) {
        const Read* r1 = pr.first;
        const Read* r2 = pr.second;
        const int64_t start1 = r1->pos, start2 = r2->pos, end1 = r1->end, end2 = r2->end;
        const int64_t ovStart = std::max(start1, start2), ovEnd = std::min(end1, end2);
        if (ovEnd <= ovStart) continue;
        const CigarEventMap m1 = buildCigarEventMap(r1), m2 = buildCigarEventMap(r2);
        if (m1.empty() && m2.empty()) continue;
        const char* b1 = r1->getBases();
        const char* b2 = r2->getBases();
        IndelEvent e1, e2;
        // Read 2 reaches further right, so its indel may be missing near read 1's right end. Each
        // later hit replaces seen, which leaves the one closest to that end.
        if (end2 > end1 && r2->n_cigar > 0) {
            int64_t p = start2;
            IndelEvent seen;
            for (int k = 0; k < r2->n_cigar && p < ovEnd; ++k) {
                const uint32_t op = cigar_op(r2->cigar[k]), len = cigar_oplen(r2->cigar[k]);
                if ((op == BAM_CINS || op == BAM_CDEL) && ovStart <= p && p <= ovEnd)
                    seen = IndelEvent{(int)op, (int)len, (int)p, +1};
                if (cigar_consumes_ref(op)) p += len;
            }
            if (seen.length > 0 && !blocksAt(m1, seen.pos)) {
                const int off1 = readOffsetAt(r1, seen.pos), off2 = readOffsetAt(r2, seen.pos);
                if (off1 >= 0 && off2 >= 0) {
                    const int l = std::min(r2->len - off2, r1->len - off1);
                    if (l > 0) {
                        const int mm = mismatchesRight(b2, off2, b1, off1, l);
                        // The limit depends on the compared length and is tighter than before: 2
                        // bases allow no mismatch, 3 allow 1, and 6 or more allow 2.
                        if (!(seen.op == BAM_CINS && l < seen.length) && mm <= std::min(l / 3, 2)) {
                            if (debug)
                                fprintf(stderr, "%s project %d%c at %d R- mismatch %d l %d\n", r1->name, seen.length,
                                        seen.op == BAM_CINS ? 'I' : 'D', seen.pos + 1, mm, l);
                            e1 = seen;
                        }
                    }
                }
            }
        }
        // The mirror case: read 1 reaches further left, and its first indel in the overlap is the
        // one closest to read 2's left end, so the scan stops there.
        if (start1 < start2 && r1->n_cigar > 0) {
            int64_t p = start1;
            IndelEvent seen;
            for (int k = 0; k < r1->n_cigar; ++k) {
                const uint32_t op = cigar_op(r1->cigar[k]), len = cigar_oplen(r1->cigar[k]);
                // A deletion that begins before the overlap still counts if it reaches it: 3 bases
                // deleted at 98 end at 101, which meets an overlap starting at 100.
                if (op == BAM_CDEL && p + len >= ovStart && p <= ovEnd) {
                    seen = IndelEvent{(int)op, (int)len, (int)p, -1};
                    break;
                }
                if (op == BAM_CINS && ovStart <= p && p <= ovEnd) {
                    seen = IndelEvent{(int)op, (int)len, (int)p, -1};
                    break;
                }
                if (cigar_consumes_ref(op)) p += len;
            }
            if (seen.length > 0 && !blocksAt(m2, seen.pos)) {
                const int64_t y = seen.op == BAM_CDEL ? (int64_t)seen.pos + seen.length : seen.pos;
                int off1 = readOffsetAt(r1, y);
                if (off1 >= 0 && seen.op == BAM_CINS) off1 += seen.length;
                const int off2 = readOffsetAt(r2, y);
                if (off2 >= 0) {
                    // off1 can still be -1 here; l is then negative and the event is dropped.
                    const int l = std::min(off2, off1);
                    if (l > 0) {
                        const int mm = mismatchesLeft(b2, off2, b1, off1, l);
                        if (!(seen.op == BAM_CINS && l < seen.length) && mm <= std::min(l / 3, 2)) {
                            if (debug)
                                fprintf(stderr, "%s project %d%c at %d L- mismatch %d l %d\n", r1->name, seen.length,
                                        seen.op == BAM_CINS ? 'I' : 'D', seen.pos + 1, mm, l);
                            e2 = seen;
                        }
                    }
                }
            }
        }
        if ((e1.length > 0 || e2.length > 0) && applyPairEvents(pr, created, e1, e2)) result = 1;
    }
    return result;
}
