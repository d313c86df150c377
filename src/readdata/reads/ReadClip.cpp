/*
 * Cuts reads to a reference window and serves the bases and qualities of the resulting clips. A
 * clip pairs a read range with its reference range; buildClip computes both, using the walk in
 * forEachPlaced, which also answers the later position look-ups. Two clips of one template may
 * then be linked by raw pointers together with quality caps, which the quality getters apply while
 * copying, so the read's own values stay as they are. The order is build and sort, link, pad the
 * edges, then read; once clips are linked, their vectors must not be reallocated or reordered.
 */
#include "readdata/reads/ReadClip.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

// A run of read offsets [q0, q0 + n) placed on the reference at [r0, r0 + n): an aligned block, or soft-clipped
// bases projected next to the alignment.
struct Seg {
    int q0;
    // Signed and 64 bits wide because projected clips can start before the contig: pos 2 with 5
    // leading soft-clipped bases gives -3.
    int64_t r0;
    int n;
};

// Calls f(seg) for the placed runs of r in read order until f returns true. Leading and trailing soft clips
// are projected when asked.
template <typename F>
void forEachPlaced(const Read* r, bool lead, bool trail, F f) {
    // Inserted bases are never handed to f, as they have no reference position. With pos 100 and
    // CIGAR 3S5M2I4M1S the runs {q0, r0, n} are {0,97,3}, {3,100,5}, {10,105,4} and {14,109,1};
    // offsets 8 and 9 are skipped.
    int ls, ts;
    r->getSoftClips(ls, ts);
    if (lead && ls > 0 && f(Seg{0, (int64_t)r->pos - ls, ls})) return;
    int64_t rc = r->pos;
    int64_t qc = 0;
    for (int i = 0; i < r->n_cigar; ++i) {
        uint32_t op = cigar_op(r->cigar[i]);
        int l = (int)cigar_oplen(r->cigar[i]);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            if (l > 0 && f(Seg{(int)qc, rc, l})) return;
            rc += l;
            qc += l;
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            rc += l;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            qc += l;
        } else if (op == BAM_CBACK) {
            // A back operation moves the reference cursor left, but not before the alignment
            // start.
            rc = std::max<int64_t>(r->pos, rc - l);
        }
    }
    if (trail && ts > 0) f(Seg{r->len - ts, rc, ts});
}

// Read offset of the base placed at reference position p, or -1 when no base is placed there.
int exactOffsetAt(const Read* r, int64_t p) {
    int off = -1;
    forEachPlaced(r, true, true, [&](const Seg& s) {
        // Runs come in rising reference order here, so a run that starts past p means p fell into
        // a gap such as a deletion, and the answer stays -1.
        if (p < s.r0) return true;
        if (p < s.r0 + s.n) {
            off = s.q0 + (int)(p - s.r0);
            return true;
        }
        return false;
    });
    return off;
}

// Read offset at reference position p: the placed base there, else the next placed base (len past the end).
int offsetAt(const Read* r, int64_t p) {
    // Differs from exactOffsetAt inside gaps: with pos 100 and 5M2D5M, position 105 gives offset 5
    // here and -1 there. A position before the first run gives that run's first offset.
    int off = r->len;
    forEachPlaced(r, true, true, [&](const Seg& s) {
        if (p < s.r0 + s.n) {
            off = p < s.r0 ? s.q0 : s.q0 + (int)(p - s.r0);
            return true;
        }
        return false;
    });
    return off;
}

// Usable read: mapped, with a CIGAR that matches its bases.
bool clippable(const Read* r) {
    // The offsets of the CIGAR walk index the bases and qualities directly, so a read whose CIGAR
    // and length disagree has to be kept out before any clip is built.
    if (!r || (r->flag & 4) || r->n_cigar <= 0 || r->len <= 0 || r->end <= r->pos) return false;
    uint64_t q = 0;  // 64 bits: a sum that wraps around must not pass for the read length
    for (int i = 0; i < r->n_cigar; ++i)
        if (cigar_consumes_query(cigar_op(r->cigar[i]))) q += cigar_oplen(r->cigar[i]);
    return q == (uint64_t)r->len;
}

// A pair in proper orientation (both mapped, opposite strands, non-zero insert size) that faces its mate on the
// same contig: the forward read before the reverse one.
bool facingPair(const Read* r) {
    uint16_t f = r->flag;
    // Bits 4 and 5 are the strands of the read and its mate; their XOR is 1 only when the two
    // differ.
    if (!(f & 1) || (f & 4) || (f & 8) || (((f >> 4) ^ (f >> 5)) & 1) == 0 || r->isize == 0) return false;
    if (r->mtid != r->tid) return false;
    return (f & 0x10) ? r->isize < 0 : r->isize > 0;
}

struct ClipRule {
    // When false, the usable read range starts after the leading soft clip and stops before the
    // trailing one.
    bool keepSoftClips = true;
    // Limits the window by the mate position or the template length; meant for reads that pass
    // facingPair, since mpos and isize are used unchecked.
    bool fragmentCut = false;
    // Chooses the placement when nothing but leading soft-clipped bases is usable: pushed up
    // against the alignment start, or left at their projected positions.
    bool specialLead = true;
    int minQual = 0;        // ends with quality below this are trimmed
};

// Fills c with the part of r inside [ws, we) under the rule; false when nothing is left.
bool buildClip(Read* r, int64_t ws, int64_t we, const ClipRule& rule, ReadClip& c) {
    int ls, ts;
    r->getSoftClips(ls, ts);
    bool keep = rule.keepSoftClips;
    if (rule.fragmentCut) {
        // Bases beyond the fragment's far end are cut. A forward read at 100 with isize 150 stops
        // at 250, a reverse read starts no earlier than its mate's position. Widening before abs
        // keeps the most negative int from overflowing.
        int64_t frag = std::abs((int64_t)r->isize);
        if (r->flag & 0x10) ws = std::max<int64_t>(ws, r->mpos);
        else we = std::min<int64_t>(we, (int64_t)r->pos + frag);
    }
    if (ws >= we) return false;
    int qs = keep ? 0 : ls, qe = keep ? r->len : r->len - ts;
    // No end is below a zero limit: such a rule needs no qualities (the read may have none).
    if (rule.minQual > 0) {
        const uint8_t* q = r->getQuals();
        while (qs < qe && q[qs] < rule.minQual) ++qs;
        while (qe > qs && q[qe - 1] < rule.minQual) --qe;
    }
    if (qs >= qe) return false;
    bool found = false;
    // Both window edges are translated into read offsets of the run: for {10,105,4} and ws 107, lo
    // is 12 and sloc 107. The first hit fixes the start and each later hit moves the end, so
    // indels between kept runs stay inside the clip while those at its edges drop out. It returns
    // false so that the walk visits every run.
    auto take = [&](const Seg& s) {
        int64_t lo = std::max<int64_t>({s.q0, qs, s.q0 + (ws - s.r0)});
        int64_t hi = std::min<int64_t>({(int64_t)s.q0 + s.n, qe, s.q0 + (we - s.r0)});
        if (lo < hi) {
            if (!found) {
                c.soff = (int)lo;
                c.sloc = (uint32_t)(s.r0 + (lo - s.q0));
                found = true;
            }
            c.eoff = (int)hi;
            c.eloc = (uint32_t)(s.r0 + (hi - s.q0));
        }
        return false;
    };
    // With 10 leading soft-clipped bases of which offsets 2 to 7 survive trimming, the six bases
    // land on [pos - 6, pos) instead of their projected place [pos - 8, pos - 2).
    if (keep && rule.specialLead && qe <= ls) {
        // Only leading soft-clipped bases are usable: they are placed right before the alignment start.
        take(Seg{qs, (int64_t)r->pos - (qe - qs), qe - qs});
    } else {
        forEachPlaced(r, keep, keep, take);
    }
    if (!found) return false;
    c.read = r;
    c.mate = nullptr;
    c.mateOffset = c.overlap = 0;
    c.apos = r->pos;
    c.aend = r->end;
    c.agreeCap = c.disagreeCap = c.indelCap = 0;
    c.lpad = c.rpad = 0;
    return true;
}

// Stores the addresses of both clips in each other, so the caller must pass the elements in their
// final place. Each mateOffset is an offset into the other clip's read, taken at the first shared
// reference position.
void link(ReadClip& a, ReadClip& b, uint8_t cap1, uint8_t cap2, uint8_t cap3) {
    uint32_t ovs = std::max(a.sloc, b.sloc), ove = std::min(a.eloc, b.eloc);
    a.mate = &b;
    b.mate = &a;
    a.overlap = b.overlap = ove > ovs ? (int)(ove - ovs) : 0;
    a.mateOffset = offsetAt(b.read, ovs);
    b.mateOffset = offsetAt(a.read, ovs);
    a.agreeCap = b.agreeCap = cap1;
    a.disagreeCap = b.disagreeCap = cap2;
    a.indelCap = b.indelCap = cap3;
}

bool sameTemplate(const Read* a, const Read* b) {
    // Different records with the paired bit and equal names count as one template; the pointer
    // test keeps a read listed twice from becoming its own mate.
    return a != b && (a->flag & 1) && (b->flag & 1) && a->name && b->name && strcmp(a->name, b->name) == 0;
}

// Calls f(offset, agrees) for each base of the clip inside its mate overlap.
template <typename F>
void forEachOverlapBase(const ReadClip& c, F f) {
    if (!c.mate || c.overlap <= 0) return;
    int64_t ovs = std::max(c.sloc, c.mate->sloc), ove = ovs + c.overlap;
    const char* own = c.read->getBases();
    const char* other = c.mate->read->getBases();
    forEachPlaced(c.read, true, true, [&](const Seg& s) {
        // Limits the run to the overlap and to the clip's read range at once, so o stays within
        // [soff, eoff) and callers can index a buffer by o - soff.
        int64_t lo = std::max<int64_t>({s.r0, ovs, s.r0 + (c.soff - s.q0)});
        int64_t hi = std::min<int64_t>({s.r0 + s.n, ove, s.r0 + (c.eoff - s.q0)});
        for (int64_t p = lo; p < hi; ++p) {
            int o = s.q0 + (int)(p - s.r0);
            int m = exactOffsetAt(c.mate->read, p);
            // A base facing a deletion in the mate has no counterpart (m is -1) and counts as a
            // disagreement. Inserted bases are not visited, so they keep their quality.
            f(o, m >= 0 && own[o] == other[m]);
        }
        return s.r0 >= ove;
    });
}

// Offsets of the clip's read range [soff, eoff) whose reference position lies in the mate overlap.
void overlapOffsets(const ReadClip& c, int& from, int& to) {
    from = to = 0;
    if (!c.mate || c.overlap <= 0) return;
    uint32_t ovs = std::max(c.sloc, c.mate->sloc);
    // The result is one contiguous offset range, so bases inserted within the overlap are
    // included, unlike in forEachOverlapBase. Clamping keeps it inside the clip when the read
    // itself reaches further.
    from = std::clamp(offsetAt(c.read, ovs), c.soff, c.eoff);
    to = std::clamp(offsetAt(c.read, (int64_t)ovs + c.overlap), c.soff, c.eoff);
}

// The buffer must hold lpad + n + rpad bytes and gets no terminating NUL. It is left untouched
// when the tag can be served directly, so callers have to use the returned pointer, which may
// point into the read's own string.
const char* indelQuals(const ReadClip& c, const char* s, char* buffer) {
    int n = c.eoff - c.soff;
    if (s && (int)strnlen(s, (size_t)c.eoff) < c.eoff) s = nullptr;  // a short tag is treated as absent
    if (c.lpad || c.rpad) {
        char* o = buffer;
        if (c.lpad) {
            // The filler is mirrored on the two sides: the value 39 sits next to the clip's bases
            // and the 160s lie outside it. The memset length is valid only because lpad is at
            // least 1 here.
            memset(o, 160, c.lpad - 1u);
            o += c.lpad - 1;
            *o++ = 39;
        }
        if (s) memcpy(o, s + c.soff, (size_t)n);
        else memset(o, 'N', (size_t)n);
        o += n;
        if (c.rpad) {
            *o++ = 39;
            memset(o, 160, c.rpad - 1u);
        }
        return buffer;
    }
    if (!s) {
        memset(buffer, 'N', (size_t)n);
        return buffer;
    }
    // Only clips without pads get here, so the indel cap is not applied to padded ones, nor to the
    // 'N' filling used when the tag is absent.
    if (c.mate && c.indelCap <= 221) {
        memcpy(buffer, s + c.soff, (size_t)n);
        int from, to;
        overlapOffsets(c, from, to);
        char cap = (char)(c.indelCap + 33);
        for (int o = from; o < to; ++o) buffer[o - c.soff] = std::min(buffer[o - c.soff], cap);
        return buffer;
    }
    return s + c.soff;
}

}  // namespace

const char* ReadClip::getBases(char* buffer) const {
    const char* b = read->getBases();
    // Without pads the result points into the read's bases and the buffer is unused; otherwise the
    // buffer needs lpad + (eoff - soff) + rpad bytes. Neither form is NUL-terminated.
    if (!lpad && !rpad) return b + soff;
    memset(buffer, 'Z', lpad);
    memcpy(buffer + lpad, b + soff, (size_t)(eoff - soff));
    memset(buffer + lpad + (eoff - soff), 'Z', rpad);
    return buffer;
}

const char* ReadClip::getBIQuals(char* buffer) const { return indelQuals(*this, read->getBI(), buffer); }
const char* ReadClip::getBDQuals(char* buffer) const { return indelQuals(*this, read->getBD(), buffer); }

void ReadClip::setEdgePads(uint32_t windowStart, uint32_t windowEnd, std::vector<ReadClip>& clips, int thresh,
                           int length) {
    for (ReadClip& c : clips) {
        // Linked clips get no pads, which holds only if mates are linked before this call.
        if (c.mate) continue;
        const Read* r = c.read;
        // A pad is given only where the window itself cut the read: the alignment must begin at
        // least thresh positions earlier and at least thresh read bases must be left out. With
        // thresh 5, length 10 and soff 6, lpad becomes 6, as it never exceeds the bases left out.
        if (c.sloc == windowStart && (int64_t)r->pos + thresh <= windowStart && c.soff >= thresh)
            c.lpad = (uint8_t)std::clamp(std::min(length, c.soff), 0, 255);
        if (c.eloc == windowEnd && (int64_t)r->end >= (int64_t)windowEnd + thresh && r->len - c.eoff >= thresh)
            c.rpad = (uint8_t)std::clamp(std::min(length, r->len - c.eoff), 0, 255);
    }
}

// The offset counts from the start of the read, not of the clip. The whole overlap is walked for
// one value, so clipGetQuals is the cheaper choice for a full clip.
uint8_t Read::clipGetQual(const ReadClip& clip, int offset) {
    uint8_t q = clip.read->getQuals()[offset];
    if (!clip.mate) return q;
    forEachOverlapBase(clip, [&](int o, bool agree) {
        if (o == offset) q = std::min(q, agree ? clip.agreeCap : clip.disagreeCap);
    });
    return q;
}

const uint8_t* Read::clipGetQuals(uint8_t* buffer, const ReadClip& clip) {
    const uint8_t* q = clip.read->getQuals();
    int n = clip.eoff - clip.soff;
    // As with the bases, an unpadded and unlinked clip is served straight from the read, so the
    // result must not outlive the read's qualities.
    if (!clip.lpad && !clip.rpad && !clip.mate) return q + clip.soff;
    memset(buffer, 127, clip.lpad);
    uint8_t* body = buffer + clip.lpad;
    memcpy(body, q + clip.soff, (size_t)n);
    memset(body + n, 127, clip.rpad);
    forEachOverlapBase(clip, [&](int o, bool agree) {
        uint8_t& v = body[o - clip.soff];
        // Taking the minimum means that a cap can lower a quality but never raise it.
        v = std::min(v, agree ? clip.agreeCap : clip.disagreeCap);
    });
    return buffer;
}

bool Read::getQualClip(ReadClip& clip, Locus start, Locus wend, Locus p, int lenDiff, int qualLimit) const {
    // The clip stores a non-const Read pointer; the read is not modified here.
    Read* self = const_cast<Read*>(this);
    if (!clippable(this)) return false;
    ClipRule rule;
    rule.fragmentCut = facingPair(this);
    if (!buildClip(self, start, wend, rule, clip)) return false;
    const uint8_t* q = getQuals();
    int64_t right = (int64_t)p + std::max(lenDiff, 0);
    int s = clip.soff, e = clip.eoff;
    // The bounds protect the bases around p. For a 10M read at 100 with p 103 and lenDiff 2 they
    // are 3 and 6, so offsets 3 to 5 survive whatever their quality. Unlike minQual, qualLimit is
    // inclusive: a base equal to it is trimmed.
    int leftBound = offsetAt(this, p), rightBound = offsetAt(this, right + 1);
    while (s < e && q[s] <= qualLimit && leftBound > s) ++s;
    while (e > s && q[e - 1] <= qualLimit && rightBound < e) --e;
    if (s >= e) return false;
    if (s != clip.soff || e != clip.eoff) {
        // recompute the reference range of the trimmed read range
        bool found = false;
        forEachPlaced(this, true, true, [&](const Seg& g) {
            int lo = std::max(g.q0, s), hi = std::min(g.q0 + g.n, e);
            if (lo < hi) {
                if (!found) clip.sloc = (uint32_t)(g.r0 + (lo - g.q0));
                found = true;
                clip.eloc = (uint32_t)(g.r0 + (hi - g.q0));
            }
            return false;
        });
        if (!found) return false;
        // Trimming may stop within an insertion. Then soff names an inserted base, while sloc is
        // the position of the next placed one.
        clip.soff = s;
        clip.eoff = e;
    }
    return true;
}

bool compareReadEntries(const ReadClip& a, const ReadClip& b) {
    if (a.sloc != b.sloc) return a.sloc < b.sloc;
    // compareReads breaks ties between clips with the same start, and the stable sort keeps list
    // order for what is still equal.
    return compareReads(a.read, b.read) < 0;
}

void makeReadClips(uint32_t start, uint32_t end, uint8_t minBaseQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& out, int flags) {
    out.clear();
    for (Read* r : reads) {
        if (!clippable(r)) continue;
        ClipRule rule;
        rule.minQual = minBaseQual;
        rule.specialLead = !(flags & CLIP_NO_LEADING_SC);
        if (flags & CLIP_ADAPTOR) {
            bool facing = facingPair(r);
            // In this mode reads outside a facing pair lose their soft clips and are not cut to a
            // fragment. CLIP_SOFTCLIPS below then drops soft clips for facing pairs too.
            rule.keepSoftClips = facing;
            rule.fragmentCut = facing;
        }
        if (flags & CLIP_SOFTCLIPS) rule.keepSoftClips = false;
        ReadClip c;
        if (buildClip(r, start, end, rule, c)) out.push_back(c);
    }
    std::stable_sort(out.begin(), out.end(), compareReadEntries);
}

void makeReadClipsWithMates(uint32_t start, uint32_t end, const std::list<Read*>& reads,
                            std::vector<ReadClip>& out, std::vector<int>& mates) {
    makeReadClips(start, end, 0, reads, out, 0);
    // Holds the index of each clip's mate in out, or -1. Clips named A, B, A give 2, -1, 0.
    // Indices refer to the sorted order, so out must not be reordered afterwards.
    mates.assign(out.size(), -1);
    std::unordered_map<std::string_view, int> waiting;
    for (int i = 0; i < (int)out.size(); ++i) {
        const Read* r = out[i].read;
        if (!(r->flag & 1) || !r->name) continue;
        auto w = waiting.find(r->name);
        if (w != waiting.end() && sameTemplate(out[w->second].read, r)) {
            mates[i] = w->second;
            mates[w->second] = i;
            // Removing the matched entry makes a third read of the same name start waiting anew
            // instead of replacing a pair already made.
            waiting.erase(w);
        } else {
            waiting[r->name] = i;
        }
    }
}

void makeReadClipsLinkMates(std::vector<ReadClip>& clips, const std::list<Read*>& reads,
                            std::vector<ReadClip>& mateClips, uint8_t cap1, uint8_t cap2, uint8_t cap3) {
    std::unordered_map<std::string_view, std::vector<Read*>> byName;
    for (Read* r : reads)
        if ((r->flag & 1) && r->name) byName[r->name].push_back(r);
    // Needed for correctness, not just speed: link stores addresses of elements of mateClips, and
    // growth during the loop would invalidate them. At most one clip is added per entry of clips,
    // so this capacity suffices.
    mateClips.reserve(mateClips.size() + clips.size());
    for (ReadClip& c : clips) {
        auto f = byName.find(c.read->name ? c.read->name : "");
        if (f == byName.end()) continue;
        Read* mate = nullptr;
        for (Read* m : f->second)
            if (sameTemplate(c.read, m)) mate = m;
        if (!mate || !clippable(mate)) continue;
        ReadClip m;
        ClipRule rule;
        rule.specialLead = false;
        // The mate is clipped over nearly the whole coordinate range, not the caller's window, so
        // its clip may reach outside it. The lower bound 0 still drops soft-clipped bases
        // projected before the contig start.
        if (!buildClip(mate, 0, (int64_t)UINT32_MAX, rule, m)) continue;
        // The mate's clip is kept even if it turns out not to overlap; it is then left unlinked.
        mateClips.push_back(m);
        ReadClip& mc = mateClips.back();
        if (std::max(c.sloc, mc.sloc) < std::min(c.eloc, mc.eloc)) link(c, mc, cap1, cap2, cap3);
    }
}

// Both partners must be in clips, and the links point into that vector. Of [100,150) and [140,190)
// the shared 10 bases are linked, whereas a second clip starting at 150 stays unlinked because
// eloc is exclusive.
void linkOverlappingMates(std::vector<ReadClip>& clips, uint8_t agreeCap, uint8_t disagreeCap, uint8_t limitCap) {
    std::unordered_map<std::string_view, int> waiting;
    for (int i = 0; i < (int)clips.size(); ++i) {
        const Read* r = clips[i].read;
        if (!(r->flag & 1) || !r->name) continue;
        auto w = waiting.find(r->name);
        if (w == waiting.end()) {
            waiting.emplace(r->name, i);
            continue;
        }
        ReadClip& a = clips[w->second];
        ReadClip& b = clips[i];
        if (!sameTemplate(a.read, r)) continue;
        // The pair is used up whether or not it overlaps, so a further read of this name is not
        // compared with either of them.
        waiting.erase(w);
        ReadClip& first = a.sloc <= b.sloc ? a : b;
        ReadClip& second = a.sloc <= b.sloc ? b : a;
        if (second.sloc >= first.sloc && second.sloc < first.eloc) link(first, second, agreeCap, disagreeCap, limitCap);
    }
}
