// Sequence utilities of the structural-variant core.
#include "algo/TNsv/SVSeqUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "algo/TNsv/PackedSeq.h"

namespace {

// Both complement functions report through here. The flush puts the message out at once, even if
// stderr has been given a buffer.
void reportBase(char c) {
    fprintf(stderr, "unrecognized base %c\n", c);
    fflush(stderr);
}

// The two callers treat an unknown character differently, so this function only flags it:
// ComplementBase turns it into N, while ReverseComplement keeps the character itself. Lower-case
// letters count as unknown.
char complementOrSelf(char c, bool& known) {
    known = true;
    switch (c) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'T': return 'A';
    case 'N': return 'N';
    default: known = false; return c;
    }
}

// The n (1..32) bases from base index idx in the low 2n bits; reads only the words those bases lie in.
inline uint64_t loadBases(const BASE_BIN_TYPE* w, size_t idx, unsigned n) {
    // A word holds 32 bases of two bits, the first one in the lowest bits. Base 40 is therefore in
    // word 1 at bit 16.
    const size_t word = idx / 32;
    const unsigned bit = (unsigned)(idx % 32) * 2;
    uint64_t v = w[word] >> bit;
    // The next word is read only when the stretch crosses into it, so a stretch ending at the last
    // base never reads past the array. For idx 30 and n 4, bit is 60: two bases come from the
    // first word and the next word is shifted left by 4. The test of bit also avoids a shift by
    // 64, which is undefined.
    if (bit && (idx % 32) + n > 32) v |= w[word + 1] << (64 - bit);
    // A full word needs no mask, and 1 << 64 would be undefined.
    return n == 32 ? v : v & ((1ull << (2 * n)) - 1);
}

// Index of the first differing base in an XOR of two packed stretches: a lowest set bit of 5 gives
// base 2. x must not be zero, since the builtin is undefined there.
inline unsigned lowZeroPairs(uint64_t x) { return (unsigned)__builtin_ctzll(x) / 2; }

}  // namespace

char ComplementBase(char c) {
    bool known;
    const char r = complementOrSelf(c, known);
    if (!known) {
        reportBase(c);
        return 'N';
    }
    return r;
}

char* ReverseComplement(const char* bases, int n) {
    // A negative length gives an empty string, which the caller still has to free.
    if (n < 0) n = 0;
    char* out = new char[(size_t)n + 1];
    for (int i = 0; i < n; ++i) {
        bool known;
        const char c = bases[n - 1 - i];
        out[i] = complementOrSelf(c, known);
        if (!known) reportBase(c);
    }
    out[n] = '\0';
    return out;
}

std::string ReverseComplementString(const std::string& s) {
    char* r = ReverseComplement(s.data(), (int)s.size());
    // The explicit length keeps the result as long as the input even if s holds NUL characters.
    std::string out(r, s.size());
    delete[] r;
    return out;
}

void UnpackJunctionBases(int shift, const BASE_BIN_TYPE* bins, int matchStart, int clip, int matchLen, bool rc1,
                         bool rc2, std::string& out1, std::string& out2, size_t offset) {
    out1.clear();
    out2.clear();
    // Bases left between clip and the end of the match. With matchStart 10, matchLen 100 and clip
    // 30 there are 80, so a shift of 5 unpacks 5 bases and a shift of 90 only 80.
    const int avail = matchLen + matchStart - clip;
    if (shift <= 0 || avail <= 0) return;
    const int n = std::min(shift, avail);
    std::string s((size_t)n, 'A');
    for (int i = 0; i < n; ++i) {
        const size_t p = offset + (size_t)clip + (size_t)i;
        s[(size_t)i] = "ACGT"[(bins[p / 32] >> (2 * (p % 32))) & 3];
    }
    const std::string r = ReverseComplementString(s);
    // Both outputs hold the same stretch; the flags choose the strand of one independently of the
    // other.
    out1 = rc1 ? r : s;
    out2 = rc2 ? r : s;
}

// Compares up to 32 bases at a time by XOR, where zero means that the whole chunk is equal. If the
// first 40 bases agree, chunk one gives zero and chunk two differs first at pair 8, so the result
// is 32 + 8. Nothing here knows the sequence lengths: the caller must keep maxLen within both.
int ForwardMatchLength(const BASE_BIN_TYPE* a, size_t offA, unsigned posA, const BASE_BIN_TYPE* b, unsigned posB,
                       int maxLen) {
    if (maxLen <= 0) return 0;
    size_t ia = offA + posA, ib = posB;
    int done = 0;
    while (done < maxLen) {
        const unsigned n = (unsigned)std::min(32, maxLen - done);
        const uint64_t x = loadBases(a, ia, n) ^ loadBases(b, ib, n);
        if (x) return done + (int)lowZeroPairs(x);
        done += (int)n;
        ia += n;
        ib += n;
    }
    return maxLen;
}

// Mirror of ForwardMatchLength: chunks are taken from the end, so the highest differing pair is
// the mismatch nearest to the start point.
int BackwardMatchLength(const BASE_BIN_TYPE* a, size_t offA, unsigned posA, const BASE_BIN_TYPE* b, unsigned posB,
                        int maxLen) {
    if (maxLen <= 0) return 0;
    // The chunk ends at the current bases and reaches back n bases; never before base 0.
    int64_t ia = (int64_t)(offA + posA), ib = (int64_t)posB;
    int done = 0;
    while (done < maxLen) {
        int n = std::min(32, maxLen - done);
        // The chunk shrinks to the bases still left in the shorter direction. Once either index
        // has passed base 0, n becomes 0 and the count so far is returned.
        n = (int)std::min<int64_t>(n, std::min(ia, ib) + 1);
        if (n <= 0) return done;
        const uint64_t x = loadBases(a, (size_t)(ia - n + 1), (unsigned)n) ^ loadBases(b, (size_t)(ib - n + 1), (unsigned)n);
        if (x) {
            const int high = 63 - __builtin_clzll(x);
            // The pairs above the highest differing one are equal. With n 32 and high 57 the
            // mismatch is at pair 28, which leaves 31 - 28 = 3 equal bases.
            return done + (n - 1 - high / 2);
        }
        done += n;
        ia -= n;
        ib -= n;
    }
    return maxLen;
}

// Base p of seq2 is compared with base p + shift of seq1. The walk goes forward from clip2 and
// then backward from the base before it, and accepts either a fully equal overlap or enough equal
// bases on both sides.
bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const BASE_BIN_TYPE* seq2, size_t len2,
                        int shift, unsigned& pos1, unsigned& pos2, int& overlap, unsigned minOverlap, unsigned clip1,
                        unsigned clip2, unsigned minAnchor, unsigned& fwdLen, unsigned& bwdLen) {
    pos1 = (unsigned)std::max(shift, 0);
    pos2 = (unsigned)std::max(-shift, 0);
    // With len1 100, len2 80 and shift 30, the overlap starts at base 30 of seq1 and base 0 of
    // seq2 and is min(70, 80) = 70 long.
    overlap = (int)std::min<int64_t>((int64_t)len1 - pos1, (int64_t)len2 - pos2);
    // The early returns up to here set pos1, pos2 and overlap but leave fwdLen and bwdLen as they
    // were.
    if (overlap < (int)minOverlap || pos1 >= len1 || pos2 >= len2) return true;
    // Below one word of overlap the test is not defined: no match.
    if (overlap < BASE_PER_DATA) return true;
    fwdLen = bwdLen = 0;
    // m is the place of clip2 in seq1 and g the matching base of seq2; o counts the bases from
    // there to the end of the overlap.
    int64_t m = (int64_t)shift + clip2;
    int64_t g, o;
    int forward;
    // Here clip2 lies at or before the start of seq1, so the forward walk starts at the first
    // shared base instead.
    if (m <= 0) {
        o = std::min<int64_t>((int64_t)len2 + shift, (int64_t)len1);
        g = -shift;
        m = 0;
        forward = ForwardMatchLength(seq1, off1, 0, seq2, (unsigned)g, (int)o);
    } else {
        o = std::min<int64_t>((int64_t)len1 - m, (int64_t)len2 - clip2);
        g = clip2;
        forward = o > 0 ? ForwardMatchLength(seq1, off1, (unsigned)m, seq2, clip2, (int)o) : 0;
    }
    fwdLen = (unsigned)forward;
    // A forward walk that stopped early can only pass as a partial match, so the anchor conditions
    // are tested before the backward walk is paid for.
    if (o > 0 && forward < o) {
        if ((unsigned)forward < minAnchor || pos2 + minAnchor > clip2 || (int64_t)clip2 + minAnchor > (int64_t)overlap + pos2)
            return true;
    }
    int back;
    if (m - 1 < (int64_t)len1) {
        const int64_t n = (int64_t)clip2 - pos2;
        back = (m >= 1 && g >= 1) ? BackwardMatchLength(seq1, off1, (unsigned)(m - 1), seq2, (unsigned)(g - 1), (int)n) : 0;
    } else {
        // clip2 lies beyond the end of seq1, so the backward walk starts at the last base of seq1,
        // and bi is the base of seq2 paired with it.
        const int64_t n = g + (int64_t)len1 - m - pos2;
        const int64_t bi = g - 1 + (int64_t)len1 - m;
        back = bi >= 0 ? BackwardMatchLength(seq1, off1, (unsigned)(len1 - 1), seq2, (unsigned)bi, (int)n) : 0;
    }
    bwdLen = (unsigned)(back + 1);
    // The whole overlap is equal. The lengths are now measured from clip1 in seq1, and minAnchor
    // is not applied: pos1 30, overlap 70 and clip1 50 give fwdLen 50 and bwdLen 20.
    if (forward + back == overlap) {
        fwdLen = (unsigned)(std::max<int64_t>((int64_t)overlap + pos1, clip1) - clip1);
        bwdLen = pos1 <= clip1 ? clip1 - pos1 : 0;
        return false;
    }
    // Partial match: clip2 must be at least minAnchor bases from both ends of the overlap, and
    // both walks must have found at least minAnchor equal bases.
    const bool ok = pos2 + minAnchor <= clip2 && (int64_t)clip2 + minAnchor <= (int64_t)overlap + pos2 &&
                    (unsigned)forward >= minAnchor && (unsigned)(back + 1) > minAnchor &&
                    (int64_t)back + 1 + forward >= (int64_t)minOverlap;
    return !ok;
}

// Returns 0 for equal and 1 for different or too short. A positive offset skips bases of s1, a
// negative one bases of s2.
int CompareAtOffset(const std::string& s1, const std::string& s2, int offset, unsigned& start1, int& start2, int& len,
                    int minLen) {
    start1 = (unsigned)std::max(offset, 0);
    start2 = std::max(-offset, 0);
    len = (int)std::min<int64_t>((int64_t)s2.size() - start2, (int64_t)s1.size() - start1);
    if (len < minLen) return 1;
    // Reached only when minLen allows an empty overlap, which counts as equal; it also keeps a
    // negative len out of memcmp.
    if (len <= 0) return 0;
    return memcmp(s1.data() + start1, s2.data() + start2, (size_t)len) == 0 ? 0 : 1;
}

namespace {

// Places s2[0] on s1[u] and compares the shared part only; an empty shared part counts as equal.
bool equalAtShift(const std::string& s1, const std::string& s2, int u) {
    const int64_t e = (int64_t)s1.size(), f = (int64_t)s2.size();
    if (u >= 0) {
        const int64_t n = std::min(f, e - u);
        return n <= 0 || memcmp(s1.data() + u, s2.data(), (size_t)n) == 0;
    }
    const int64_t n = std::min(f + u, e);
    return n <= 0 || memcmp(s1.data(), s2.data() - u, (size_t)n) == 0;
}

}  // namespace

bool FindClipShift(const std::string& s1, const std::string& s2, int a, int b, int& shift) {
    const int64_t e = (int64_t)s1.size(), f = (int64_t)s2.size();
    // Strictly between these bounds, the clip point of either string falls inside the other one: b
    // + u in s1 and a - u in s2.
    const int64_t lo = -std::min<int64_t>(b, f - a - 1), hi = std::min<int64_t>(a, e - b - 1);
    const int64_t limit = std::max(std::min<int64_t>(b, e - a - 1), std::min<int64_t>(f - b - 1, a));
    // The search starts at the shift that lays the clip points on each other and moves outward, so
    // the accepted shift is the closest one. For a 50 and b 40 it tries 10, 11, 9, 12, 8 and so
    // on. At i = 0 both directions are the same shift, hence one pass.
    for (int64_t i = 0; i < limit; ++i) {
        for (int k = 0; k < (i > 0 ? 2 : 1); ++k) {
            const int64_t u = k == 0 ? (int64_t)a + i - b : (int64_t)a - b - i;
            if (!(lo < u && u < hi)) continue;
            if (equalAtShift(s1, s2, (int)u)) {
                shift = (int)u;
                return true;
            }
        }
    }
    return false;
}

// Merges the two strings at shift u and cuts the result at both clip points. The overlap is taken
// as equal without a check, so u should come from FindClipShift.
void SplitAtOverlap(std::string& before1, std::string& after1, std::string& before2, std::string& after2, int u,
                    const std::string& s1, const std::string& s2, int a, int b) {
    const int64_t e = (int64_t)s1.size(), f = (int64_t)s2.size();
    std::string m;
    if (u >= 0) {
        m = s1;
        // Only the part of s2 beyond s1 is added: lengths 10 and 8 with u 4 append the last 2
        // bases, 12 in all.
        if (u + f > e) m += s2.substr((size_t)(e - u));
    } else {
        m = s2;
        if (e - u > f) m += s1.substr((size_t)(f + u));
    }
    // The string that starts later has its clip point moved by the shift. The limit to the merged
    // length keeps substr from throwing.
    const size_t a2 = std::min<size_t>((size_t)(a + std::max(-u, 0)), m.size());
    const size_t b2 = std::min<size_t>((size_t)(b + std::max(u, 0)), m.size());
    before1 = m.substr(0, a2);
    after1 = m.substr(a2);
    before2 = m.substr(0, b2);
    after2 = m.substr(b2);
}

int FindClipOverlap(const std::string& s1, const std::string& s2, std::string& before1, std::string& after1,
                    std::string& before2, std::string& after2, int clip1, int clip2, char, char) {
    int u;
    // Without a shift the four output strings stay untouched.
    if (!FindClipShift(s1, s2, clip1, clip2, u)) return 1;
    SplitAtOverlap(before1, after1, before2, after2, u, s1, s2, clip1, clip2);
    return 0;
}

// Slides t along s and returns how many bases of t lie before position count of s, trying the
// largest number first. With count 10 and a t of 6 bases, the starts 5 to 9 give 5 down to 1. The
// result is -1 when no placement agrees.
int FindOverlapLength(const std::string& s, const std::string& t, int count) {
    const int64_t ls = (int64_t)s.size(), lt = (int64_t)t.size();
    for (int64_t i = count - lt + 1; i <= count - 1; ++i) {
        bool equal;
        if (i < 0) {
            const int64_t n = std::min(lt + i, ls);
            equal = n <= 0 || memcmp(s.data(), t.data() - i, (size_t)n) == 0;
        } else {
            const int64_t n = std::min(lt, ls - i);
            equal = n <= 0 || memcmp(s.data() + i, t.data(), (size_t)n) == 0;
        }
        if (equal) return (int)(count - i);
    }
    return -1;
}

int JoinClipSequences(const std::string& s1, const std::string& s2, const std::string& t1, const std::string& t2,
                      int clip1, int clip2, int mate1, int mate2, std::string& out1, std::string& out2,
                      unsigned& junction1, unsigned& junction2, bool flip) {
    // These values stay in force only where one string of the pair is empty. Otherwise k1 and k2
    // become the place in t1 and t2 that matches the clip point of the reversed s1 or s2.
    int k1 = (int)s1.size() - clip1, k2 = (int)s2.size() - clip2;
    if (!s1.empty() && !t1.empty()) k1 = FindOverlapLength(ReverseComplementString(s1), t1, (int)s1.size() - clip1);
    if (!s2.empty() && !t2.empty()) k2 = FindOverlapLength(ReverseComplementString(s2), t2, (int)s2.size() - clip2);
    // Here 0 means failure, the reverse of FindClipOverlap, and the outputs are not yet touched.
    if (k1 < 0 || k2 < 0) return 0;
    const auto rc = ReverseComplementString;
    if (s1.empty()) {
        out1 = flip ? rc(t1) : t1;
        junction1 = flip ? (unsigned)((int)t1.size() - mate1) : (unsigned)mate1;
    } else if (t1.empty()) {
        out1 = flip ? s1 : rc(s1);
        junction1 = flip ? (unsigned)clip1 : (unsigned)((int)s1.size() - clip1);
    } else {
        // With s1 of 100 bases, clip1 60 and k1 25, the plain form is 25 bases of t1 plus 60
        // reversed bases of s1, with the junction at 25. The flipped form is its reverse
        // complement, with the junction at 60.
        out1 = flip ? s1.substr(0, (size_t)clip1) + rc(t1.substr(0, (size_t)k1))
                    : t1.substr(0, (size_t)k1) + rc(s1.substr(0, (size_t)clip1));
        junction1 = flip ? (unsigned)clip1 : (unsigned)k1;
    }
    if (s2.empty()) {
        out2 = flip ? t2 : rc(t2);
        junction2 = flip ? (unsigned)mate2 : (unsigned)((int)t2.size() - mate2);
    } else if (t2.empty()) {
        out2 = flip ? rc(s2) : s2;
        junction2 = flip ? (unsigned)((int)s2.size() - clip2) : (unsigned)clip2;
    } else {
        // Side two keeps the bases from the clip point on, where side one keeps those before it.
        out2 = flip ? rc(s2.substr((size_t)clip2)) + t2.substr((size_t)k2) : rc(t2.substr((size_t)k2)) + s2.substr((size_t)clip2);
        junction2 = flip ? (unsigned)((int)s2.size() - clip2) : (unsigned)((int)t2.size() - k2);
    }
    return 1;
}

void BuildJunctionSequences(const PointMtStruct& hit, JunctionSeq& fwd, JunctionSeq& rev) {
    const std::string c = UnpackHead(hit), a = UnpackTail(hit);
    // For side L the clipped bases come before the anchor, otherwise after it; the junction is the
    // length of whichever part comes first.
    if (hit.side == 'L') {
        fwd.seq = c + a;
        fwd.junction = (unsigned)c.size();
    } else {
        fwd.seq = a + c;
        fwd.junction = hit.anchorLen;
    }
    rev.seq = ReverseComplementString(fwd.seq);
    // Reversing mirrors the junction: 30 of 100 bases becomes 70.
    rev.junction = (unsigned)fwd.seq.size() - fwd.junction;
}

bool JunctionSequencesOverlap(const JunctionSeq& x, const JunctionSeq& y) {
    int u;
    return FindClipShift(x.seq, y.seq, (int)x.junction, (int)y.junction, u);
}

// Cuts the line in place, so the returned pointers are valid only as long as the caller's buffer.
// N separators give N + 1 fields, empty ones included, and an empty line gives one empty field.
std::vector<char*> SplitLine(char* line, char separator) {
    std::vector<char*> fields{line};
    for (char* p = line; *p; ++p)
        if (*p == separator) {
            *p = '\0';
            fields.push_back(p + 1);
        }
    return fields;
}
