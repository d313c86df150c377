/*
 * Turns a haplotype and its reference window into a CIGAR. Both sequences get the same pad at each
 * end and are aligned; a result with an offset or clips is rejected, otherwise the pads are
 * trimmed off, the reference is covered to its end and indels move left. A batch of 16 or more
 * entries shares one prepared reference unless the matrix is too large, and returns its results in
 * input order.
 */
#include "algo/assembler/CigarUtils.h"

#include "algo/assembler/SWBounded.h"
#include "algo/assembler/SWMatrix.h"
#include "algo/assembler/SWPairwiseAlignment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

using namespace SMITHWATERMAN;

namespace {
// Trimming and the split hint below count from this same length, so the padding and those offsets
// must change together.
constexpr int kPadLen = 10;
// Matrices from this many cells are filled by the bounded aligner.
constexpr int64_t kBoundedMinCells = 1 << 16;
// A prepared reference keeps several 32-bit rows per alternative letter: from this many cells the batch aligns
// each entry on its own instead.
constexpr int64_t kMaxPreparedCells = 1 << 24;

std::string padded(const char* s, size_t n) {
    std::string p;
    p.reserve(n + 2 * kPadLen);
    p.append(kReferencePad, kPadLen);
    p.append(s, n);
    p.append(kReferencePad, kPadLen);
    return p;
}

bool hasClip(const Cigar& c) {
    for (uint32_t op : c)
        if (Cigar::opCode(op) == Cigar::S) return true;
    return false;
}

// Whole-sequence alignment of padded sequences with the thread's engine, or, when the matrix would be large, with
// the bounded fill, which gives the same alignment over the few cells near the haplotype's path.
void alignFull(SWPairwiseAlignmentResult& result, const std::string& pRef, const std::string& pAlt) {
    const int n = (int)pRef.size(), m = (int)pAlt.size();
    const int64_t cells = (int64_t)n * m;
    if (cells >= kBoundedMinCells && engineScoresBytes(pRef.data(), n) && engineScoresBytes(pAlt.data(), m) &&
        alignBounded(result, pRef.data(), n, pAlt.data(), m, kDefaultParameters, CLIP_OVERHANGS, false, cells / 4))
        return;
    SWPairwiseAlignment(CLIP_OVERHANGS).align(result, pRef.data(), n, pAlt.data(), m, kDefaultParameters);
}

// Steps 6 to 8 of the single computation: the part over the alternative, the reference fully covered, indels
// left-aligned.
void finishCigar(Cigar& out, const char* ref, size_t refLen, const char* alt, size_t altLen) {
    // Query positions still include the leading pad, so the haplotype's own bases sit at [10, 10 +
    // altLen).
    trimCigar(out, kPadLen, kPadLen + (int)altLen);
    const int refSpan = out.getReferenceLength();
    // The alignment may end short of the window's last reference base; the remainder becomes a
    // final deletion, so a span of 95 over a window of 100 gains 5D.
    if (refSpan < (int)refLen) out.append((int)refLen - refSpan, Cigar::D);
    CigarUtils::leftAlignCigarSequentially(out, ref, refLen, alt, altLen, 0, 0, out, false);
}
}  // namespace

Cigar parseCigar(const std::string& text) {
    Cigar c;
    const char* p = text.c_str();
    while (*p) {
        char* end;
        const long n = strtol(p, &end, 10);
        // The end-of-text test has to come before strchr, which would otherwise find the
        // terminating zero of kLetters and yield a code past the last letter.
        if (end == p || n < 1 || !*end) return Cigar();
        const char* letter = strchr(Cigar::kLetters, *end);
        if (!letter) return Cigar();
        c.append((uint32_t)n, (uint32_t)(letter - Cigar::kLetters));
        p = end + 1;
    }
    return c;
}

void trimCigar(Cigar& cigar, int start, int end) {
    Cigar kept;
    int pos = 0;
    for (uint32_t op : cigar) {
        const uint32_t code = Cigar::opCode(op);
        const int len = (int)Cigar::opLength(op);
        // A deletion uses no query, so one sitting exactly at the window's end is still reached;
        // the first other operation there stops the walk.
        if (pos >= end && code != Cigar::D) break;
        if (code == Cigar::D) {
            if (len != 0 && pos >= start) kept.append(len, code);
        } else if (code == Cigar::M || code == Cigar::I || code == Cigar::S || code == Cigar::EQ || code == Cigar::X) {
            // Overlap of the operation with the window: for 12M2D12M and [10, 14) the two runs
            // give 2 each, the deletion lies at query position 12, and the result is 2M2D2M.
            const int n = std::min(end, pos + len) - std::max(pos, start);
            if (n >= 1) kept.append(n, code);
            pos += len;
        } else {
            assemblerCheck(false, "0");
        }
    }
    cigar = kept;
}

namespace CigarUtils {

void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, size_t, const char* read, size_t,
                                int refIndex, int readIndex, Cigar& out, bool exactShift) {
    // pending gathers operations up to and including the next indel; flush moves them to result
    // and advances both indices to where the following group begins.
    Cigar pending, result;
    auto flush = [&]() {
        for (uint32_t op : pending) result.append(Cigar::opLength(op), Cigar::opCode(op));
        refIndex += pending.getReferenceLength();
        readIndex += pending.getQueryLength();
        pending.clear();
    };
    for (uint32_t op : cigar) {
        const uint32_t code = Cigar::opCode(op);
        pending.append(Cigar::opLength(op), code);
        if (code != Cigar::I && code != Cigar::D) continue;
        // Only an indel directly after one M run, with nothing else since the previous indel, can
        // move. Bases released to its right go out with this group, so a later indel never shifts
        // into them.
        if (pending.size() == 2 && Cigar::opCode(pending[0]) == Cigar::M) {
            const int m = (int)Cigar::opLength(pending[0]), n = (int)Cigar::opLength(pending[1]);
            int t = 0;
            if (code == Cigar::I) {
                // The insertion can move one base left when the base before it equals its last
                // base. Read CAAT with 2M1I1M: the A before matches the inserted A, then C
                // differs, so t is 1 and the result is 1M1I2M. exactShift also stops the move at
                // an M base that mismatches the reference.
                int p = readIndex + m + n;
                while (t < m && read[p - n - 1] == read[p - 1] &&
                       (!exactShift || read[p - 1] == ref[refIndex + m - 1 - t])) {
                    t++;
                    p--;
                }
            } else {
                int p = refIndex + m + n;
                while (t < m && ref[p - n - 1] == ref[p - 1]) {
                    t++;
                    p--;
                }
            }
            if (t > 0) {
                const uint32_t indel = pending[1];
                pending.clear();
                pending.append(m - t, Cigar::M);
                pending.push_back(indel);
                pending.append(t, Cigar::M);
            }
        }
        flush();
    }
    flush();
    assemblerCheck(result.getReferenceLength() == cigar.getReferenceLength(),
                   "result.getReferenceLength() == cigar.getReferenceLength()");
    // Assigned last because out may be the very cigar being read.
    out = result;
}

bool calculateCigar(const char* ref, size_t refLen, const char* alt, size_t altLen, Cigar& out) {
    if (altLen == 0) {
        out.clear();
        out.append((uint32_t)refLen, Cigar::D);
        return true;
    }
    const std::string pRef = padded(ref, refLen), pAlt = padded(alt, altLen);
    out.clear();
    SWPairwiseAlignmentPrefix prefix;
    prefix.strategy = CLIP_OVERHANGS;
    prefix.alterPathOptions[0] = prefix.alterPathOptions[1] = prefix.alterPathOptions[2] = true;
    prefix.fallback = false;
    prefix.trimAnchorByLengthDiff = true;
    SWPairwiseAlignmentResult result(&out);
    prefix.align(result, pRef.data(), (int)pRef.size(), pAlt.data(), (int)pAlt.size(), kDefaultParameters);
    // A rejected alignment can leave its operations in out, so callers must go by the return
    // value; calculateCigars clears such entries itself.
    if (result.alignmentOffset > 0 || hasClip(out)) return false;
    // Up to three operations, such as one indel between two M runs, are accepted from the prefix
    // aligner; a more broken-up path is computed again in full and checked again.
    if (out.size() >= 4) {
        result.reset();
        alignFull(result, pRef, pAlt);
        if (result.alignmentOffset > 0 || hasClip(out)) return false;
    }
    finishCigar(out, ref, refLen, alt, altLen);
    return true;
}

std::vector<Cigar> calculateCigars(const char* ref, size_t refLen,
                                   const std::vector<std::pair<const char*, size_t>>& altSeqs) {
    std::vector<Cigar> cigars(altSeqs.size());
    if (altSeqs.size() < 16) {
        for (size_t k = 0; k < altSeqs.size(); k++)
            if (!calculateCigar(ref, refLen, altSeqs[k].first, altSeqs[k].second, cigars[k])) cigars[k].clear();
        return cigars;
    }
    const std::string pRef = padded(ref, refLen);
    size_t longest = 0;
    for (const auto& a : altSeqs) longest = std::max(longest, a.second);
    if ((int64_t)pRef.size() * (int64_t)(longest + 2 * kPadLen) >= kMaxPreparedCells) {
        // A long window: each entry aligned whole, as a single computation's full alignment does.
        for (size_t k = 0; k < altSeqs.size(); k++) {
            const auto& [bases, a] = altSeqs[k];
            Cigar& out = cigars[k];
            if (a == 0) {
                out.append((uint32_t)refLen, Cigar::D);
                continue;
            }
            SWPairwiseAlignmentResult result(&out);
            alignFull(result, pRef, padded(bases, a));
            if (result.alignmentOffset > 0 || hasClip(out))
                out.clear();
            else
                finishCigar(out, ref, refLen, bases, a);
        }
        return cigars;
    }
    SWPairwiseAlignment sw(CLIP_OVERHANGS);
    sw.initReference(pRef.data(), (int)pRef.size(), (int)longest + 2 * kPadLen, kDefaultParameters);
    std::vector<size_t> order(altSeqs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const auto &a = altSeqs[x], &b = altSeqs[y];
        const int c = memcmp(a.first, b.first, std::min(a.second, b.second));
        return c != 0 ? c < 0 : a.second < b.second;
    });
    for (size_t k = 0; k < order.size(); k++) {
        const auto& [bases, a] = altSeqs[order[k]];
        int splitHint = -1;
        if (k + 1 < order.size()) {
            const auto& [nextBases, nextLen] = altSeqs[order[k + 1]];
            // Counts the bases this entry shares with the next one at their ends. With 12 bases
            // each and 5 shared, the hint is 10 + 7 = 17, the offset in the padded entry where the
            // shared tail starts; when one entry is wholly a suffix of the other, it is one past
            // that offset. The last entry keeps -1.
            const size_t m = std::min(a, nextLen);
            size_t c = 0;
            while (c < m && bases[a - 1 - c] == nextBases[nextLen - 1 - c]) c++;
            splitHint = c < m ? kPadLen + (int)(a - c) : kPadLen + (int)(a - m) + 1;
        }
        // order[k] leads back to the input slot, so the sorting does not show in the returned
        // order.
        Cigar& out = cigars[order[k]];
        if (a == 0) {
            // An empty haplotype deletes the whole window.
            out.append((uint32_t)refLen, Cigar::D);
            continue;
        }
        const std::string pAlt = padded(bases, a);
        SWPairwiseAlignmentResult result(&out);
        sw.alignToReference(pAlt.data(), (int)pAlt.size(), result, splitHint);
        if (result.alignmentOffset > 0 || hasClip(out))
            out.clear();
        else
            finishCigar(out, ref, refLen, bases, a);
    }
    return cigars;
}

}  // namespace CigarUtils
