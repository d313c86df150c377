// The read-clip clean-up steps of the Germvane twin: clipping read ends that run into errors after a reference
// homopolymer, and trimming long soft clips, long insertions and clip ends at deletions.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "algo/vcall/Haplotyper.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"

namespace {

struct HomopolymerRun {
    int kind = 1;
    Locus end = 0;  // exclusive
    Locus start = 0;
};

// BAM CIGAR operation codes.
enum : uint32_t { OP_M = 0, OP_I = 1, OP_D = 2, OP_N = 3, OP_S = 4, OP_H = 5, OP_P = 6, OP_EQ = 7, OP_X = 8 };

// Calls visit(read offset, reference position) for every aligned and soft-clipped base of the read; soft-clipped
// bases are placed next to the alignment as if it continued without gaps (a leading clip's positions may be
// negative).
template <class F>
void forEachPlacedBase(const Read& r, F&& visit) {
    int64_t rpos = r.pos;
    int q = 0;
    bool aligned = false;
    for (int i = 0; i < r.n_cigar; ++i) {
        const uint32_t op = r.cigar[i] & 15, n = r.cigar[i] >> 4;
        switch (op) {
        case OP_M:
        case OP_EQ:
        case OP_X:
            for (uint32_t k = 0; k < n; ++k) visit(q + (int)k, rpos + k);
            rpos += n;
            q += (int)n;
            aligned = true;
            break;
        case OP_I:
            q += (int)n;
            break;
        case OP_D:
        case OP_N:
            rpos += n;
            aligned = true;
            break;
        case OP_S:
            if (!aligned) {
                for (uint32_t k = 0; k < n; ++k) visit(q + (int)k, (int64_t)r.pos - (int64_t)(n - k));
            } else {
                for (uint32_t k = 0; k < n; ++k) visit(q + (int)k, rpos + k);
            }
            q += (int)n;
            break;
        default:
            break;
        }
    }
}

// Sorts clips in the clip order, keeping the links of mates whose clips are in the same vector.
void sortKeepingMates(std::vector<ReadClip>& clips) {
    const size_t n = clips.size();
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return compareReadEntries(clips[a], clips[b]); });
    std::vector<size_t> where(n);
    for (size_t i = 0; i < n; ++i) where[order[i]] = i;
    ReadClip* const base = clips.data();
    std::vector<ReadClip> sorted;
    sorted.reserve(n);
    for (size_t i = 0; i < n; ++i) sorted.push_back(clips[order[i]]);
    for (ReadClip& c : sorted)
        if (c.mate >= base && c.mate < base + n) c.mate = sorted.data() + where[(size_t)(c.mate - base)];
    clips.swap(sorted);
}

bool eventBetween(const Haplotyper::VarMap* events, int64_t from, int64_t to) {
    if (!events || to < from) return false;
    auto it = events->lower_bound((uint32_t)std::max<int64_t>(from, 0));
    return it != events->end() && (int64_t)it->first <= to;
}

}  // namespace

void Haplotyper::Engine::clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual,
                                       std::vector<char> ref, Locus refStart, Locus, const VarMap* events) {
    std::vector<HomopolymerRun> runs;
    for (size_t g = 0; g < ref.size();) {
        size_t l = g + 1;
        while (l < ref.size() && ref[l] == ref[g]) ++l;
        if (l - g >= 10) {
            runs.push_back(HomopolymerRun{1, refStart + (Locus)l, refStart + (Locus)g});
            g = l;
        } else {
            ++g;
        }
    }
    if (runs.empty()) return;
    bool moved = false;
    for (ReadClip& c : clips) {
        const bool reverse = (c.read->flag & 0x10) != 0;
        const HomopolymerRun* best = nullptr;
        uint32_t bestOverlap = 0;
        for (const HomopolymerRun& run : runs) {
            const uint32_t a = std::max(run.start, c.sloc), b = std::min(run.end, c.eloc);
            if (a >= b) continue;
            const uint32_t o = b - a;
            if (o > bestOverlap || (o == bestOverlap && !reverse)) {
                best = &run;
                bestOverlap = o;
            }
        }
        if (!best) continue;
        const int64_t ovStart = std::max(best->start, c.sloc), ovEnd = std::min(best->end, c.eloc);
        // The walked stretch: before the run for a reverse read (its sequencing end is on the left), after it
        // for a forward one.
        const int64_t lo = reverse ? (int64_t)c.sloc : ovEnd, hi = reverse ? ovStart : (int64_t)c.eloc;
        const char* bases = c.read->getBases();
        const uint8_t* quals = c.read->getQuals();
        int count = 0, atOffset = -1;
        int64_t atPos = -1;
        forEachPlacedBase(*c.read, [&](int q, int64_t p) {
            if (p < lo || p >= hi || q < c.soff || q >= c.eoff) return;
            if (p < (int64_t)refStart || p - (int64_t)refStart >= (int64_t)ref.size()) return;
            if (bases[q] == ref[(size_t)(p - refStart)] || (int)quals[q] <= minQual) return;
            ++count;
            // Reverse: the last mismatch (nearest the run); forward: the first.
            if (reverse || atOffset < 0) {
                atOffset = q;
                atPos = p;
            }
        });
        if (count < minErrors || atOffset < 0) continue;
        if (reverse) {
            if (eventBetween(events, (int64_t)c.sloc - 1, atPos)) continue;
            c.soff = atOffset;
            c.sloc = (uint32_t)atPos;
            moved = true;
        } else {
            if (eventBetween(events, atPos - 1, c.eloc)) continue;
            c.eoff = atOffset;
            c.eloc = (uint32_t)atPos;
        }
        if (!(c.sloc <= c.eloc && c.soff <= c.eoff)) throw RuntimeError("c.sloc <= c.eloc && c.soff <= c.eoff");
    }
    if (moved) std::sort(clips.begin(), clips.end(), compareReadEntries);
}

void Haplotyper::Engine::trimLargeIndels(std::vector<ReadClip>& clips, Locus windowStart, Locus windowEnd, int n) {
    std::vector<ReadClip> extra;
    bool changed = false;
    const int64_t N = n;
    for (ReadClip& c : clips) {
        if (c.mate) continue;
        const Read& r = *c.read;
        const ReadClip before = c;
        // Soft clips and insertions inside the clip's reference span, walked on the clip as it was.
        int64_t rpos = r.pos;
        int q = 0;
        bool aligned = false;
        for (int i = 0; i < r.n_cigar; ++i) {
            const uint32_t op = r.cigar[i] & 15, len = r.cigar[i] >> 4;
            if (op == OP_S) {
                if (!aligned) {
                    // Leading soft clip [0, len), placed before the alignment start.
                    if ((int64_t)len > N && (int64_t)before.sloc < (int64_t)r.pos) {
                        c.soff = std::min<int64_t>(c.eoff, std::max<int64_t>(c.soff, (int64_t)len - N));
                        c.sloc = (uint32_t)std::min<int64_t>(c.eloc, std::max<int64_t>(c.sloc, (int64_t)r.pos - N));
                        changed = true;
                    }
                } else if ((int64_t)len > N && (int64_t)before.eloc > (int64_t)r.end) {
                    c.eoff = std::max<int64_t>(c.soff, std::min<int64_t>(c.eoff, q + N));
                    c.eloc = (uint32_t)std::max<int64_t>(c.sloc, std::min<int64_t>(c.eloc, (int64_t)r.end + N));
                    changed = true;
                }
                q += (int)len;
            } else if (op == OP_I) {
                const int64_t p = rpos;
                if ((int64_t)len > 2 * N && p > (int64_t)before.sloc && p < (int64_t)before.eloc) {
                    ReadClip copy = c;
                    copy.eoff = q + (int)N;
                    copy.aend = (uint32_t)p;
                    copy.eloc = (uint32_t)(p + N);
                    extra.push_back(copy);
                    const int64_t m = std::min<int64_t>(N, p);
                    c.soff = q + (int)len - (int)m;
                    c.sloc = (uint32_t)(p - m);
                    c.apos = (uint32_t)p;
                    changed = true;
                }
                q += (int)len;
            } else if (op == OP_M || op == OP_EQ || op == OP_X) {
                rpos += len;
                q += (int)len;
                aligned = true;
            } else if (op == OP_D || op == OP_N) {
                rpos += len;
                aligned = true;
            }
        }
        // Deletions of the read: reference start, end and the read offset at them.
        auto findDeletion = [&r](auto&& match, int64_t& dStart, int64_t& dEnd, int& offset) {
            int64_t p = r.pos;
            int qq = 0;
            for (int i = 0; i < r.n_cigar; ++i) {
                const uint32_t op = r.cigar[i] & 15, len = r.cigar[i] >> 4;
                if (op == OP_D && match(p, p + (int64_t)len)) {
                    dStart = p;
                    dEnd = p + len;
                    offset = qq;
                    return true;
                }
                if (op == OP_M || op == OP_EQ || op == OP_X || op == OP_D || op == OP_N) p += len;
                if (op == OP_M || op == OP_EQ || op == OP_X || op == OP_I || op == OP_S) qq += (int)len;
            }
            return false;
        };
        int64_t ds = 0, de = 0;
        int off = 0;
        // Clip start at a deletion ending exactly there.
        if (windowStart < c.sloc && windowStart >= r.pos && (int64_t)c.sloc > N && c.soff > n) {
            const int64_t s = c.sloc;
            if (findDeletion([&](int64_t a, int64_t b) { return b == s && a >= s - N - 1; }, ds, de, off)) {
                const int64_t g = std::min<int64_t>({(int64_t)off, s, N});
                c.apos = (uint32_t)s;
                c.soff = off - (int)g;
                c.sloc = (uint32_t)(s - g);
                changed = true;
            }
        }
        // Clip end at a deletion of more than n bases starting exactly there.
        if (c.eloc < windowEnd && windowEnd <= r.end && (int64_t)c.eoff + N < r.len) {
            const int64_t e = c.eloc;
            if (findDeletion([&](int64_t a, int64_t b) { return a == e && b - a > N; }, ds, de, off)) {
                const int64_t l = std::min<int64_t>(N, (int64_t)r.len - off);
                c.aend = (uint32_t)e;
                c.eoff = off + (int)l;
                c.eloc = (uint32_t)(de + l);
                changed = true;
            }
        }
    }
    if (!changed) return;
    // Appending may move the vector: mate links into it are kept by position.
    const ReadClip* oldBase = clips.data();
    const size_t oldSize = clips.size();
    std::vector<size_t> mateAt(oldSize, SIZE_MAX);
    for (size_t i = 0; i < oldSize; ++i)
        if (clips[i].mate >= oldBase && clips[i].mate < oldBase + oldSize) mateAt[i] = (size_t)(clips[i].mate - oldBase);
    clips.insert(clips.end(), extra.begin(), extra.end());
    for (size_t i = 0; i < oldSize; ++i)
        if (mateAt[i] != SIZE_MAX) clips[i].mate = clips.data() + mateAt[i];
    sortKeepingMates(clips);
}
