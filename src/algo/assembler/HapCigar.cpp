// CIGARs of assembled haplotypes: the soft-clip k-mer screening, computeCigar and its helpers. The iterative
// form is in HapCigarIterative.cpp.
#include "algo/assembler/HapCigar.h"

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/HapCigarCommon.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/SWBounded.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "base/Logger.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace {

Logger logger("HCAssembler");

// The polynomial hash of one k-mer (bytes as signed chars, powers of 33, wrap-around).
uint64_t kmerHash(const char* s, int k) {
    uint64_t h = 0;
    // Sign extension makes bytes above 127 count as negative; the rolled hash in getKmerHashs
    // converts the same way, and the two have to agree. For AC the value is 65 * 33 + 67 = 2212.
    for (int j = 0; j < k; j++) h = h * 33 + (uint64_t)(int64_t)(signed char)s[j];
    return h;
}

// The rolled hash is checked against a fresh one in the checked (sanitizer) builds; it costs k per k-mer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckRolledHash = true;
#else
constexpr bool kCheckRolledHash = false;
#endif

// Distinct hashes of the m k-mers of seq[from, from + m + k - 1) and how many of them are in the soft-clip set;
// the window is confirmed when all are.
bool windowConfirmed(const std::string& seq, int from, int m, int k, const std::set<unsigned long>& softClip,
                     int& distinct, int& found) {
    // The m k-mers overlap in m + k - 1 bases, so 10 k-mers of length 25 need 34. The set drops
    // duplicates, so a k-mer that repeats in the window counts once in distinct and in found.
    std::set<unsigned long> hashes;
    AssemblerBase::getKmerHashs(seq.data() + from, m + k - 1, k, hashes);
    distinct = (int)hashes.size();
    found = 0;
    for (unsigned long h : hashes) found += softClip.count(h) ? 1 : 0;
    // With no k-mers this would hold as 0 == 0. Both callers of testWindows make sure that the
    // record is longer than k and that maxDanglingLen is at least 1, so m is at least 1.
    return found == distinct;
}

// Head and tail windows of a dangling record: the first m k-mers, and the m k-mers that end one base before
// the record's end (its last k-mer is not tested).
void testWindows(const std::string& seq, int k, int maxDanglingLen, const std::set<unsigned long>& softClip,
                 bool& head, bool& tail, bool verbose) {
    const int len = (int)seq.size();
    // With 40 bases, k = 25 and a limit of 10, m is 10: the head window tests the k-mers at 0 to 9
    // and the tail window those at 5 to 14, leaving out the last one at 15. The windows may
    // overlap and, when m is len - k, they coincide.
    const int m = std::min(len - k, maxDanglingLen);
    int distinct, found;
    head = windowConfirmed(seq, 0, m, k, softClip, distinct, found);
    if (verbose) fprintf(stderr, "dangling_hashs %d join_hash_cnt %d head_sc %c\n", distinct, found, head ? 't' : 'f');
    tail = windowConfirmed(seq, len - k - m, m, k, softClip, distinct, found);
    if (verbose) fprintf(stderr, "dangling_hashs %d join_hash_cnt %d tail_sc %c\n", distinct, found, tail ? 't' : 'f');
}

// Turns a clipped end of a lenient (free-ends) alignment back into matches when at least half of its bases
// equal the reference bases beside the alignment.
void rescueSoftClips(const std::string& seq, const Haplotype& ref, hapcigar::Alignment& a, bool verbose) {
    if (a.cigar.empty() || a.start < 0) return;
    const uint32_t first = a.cigar[0];
    if (Cigar::opCode(first) == Cigar::S) {
        const int n = (int)Cigar::opLength(first);
        if (n <= a.start) {
            int equal = 0;
            for (int i = 0; i < n; i++) equal += seq[i] == ref.bases[a.start - n + i];
            if (verbose) fprintf(stderr, "recover dangling_head sc len %d match %d \n", n, equal);
            if (equal >= n / 2) {
                a.cigar[0] = Cigar::make(n, Cigar::M);
                // The new M covers n more reference bases, so the start moves back by n and the
                // end of the alignment stays where it was.
                a.start -= n;
            }
        }
    }
    const uint32_t last = a.cigar.back();
    if (Cigar::opCode(last) == Cigar::S) {
        const int n = (int)Cigar::opLength(last);
        const int stop = a.start + hapcigar::referenceSpan(a.cigar);
        assemblerCheck(stop <= (int)ref.length, "stop <= (int)refHaplotype.length()");
        if (stop + n <= (int)ref.length) {
            int equal = 0;
            for (int i = 0; i < n; i++) equal += seq[seq.size() - n + i] == ref.bases[stop + i];
            if (verbose) fprintf(stderr, "recover dangling_tail sc len %d match %d \n", n, equal);
            if (equal >= n / 2) a.cigar.back() = Cigar::make(n, Cigar::M);
        }
    }
}

int leadingClip(const Cigar& c) {
    return !c.empty() && Cigar::opCode(c[0]) == Cigar::S ? (int)Cigar::opLength(c[0]) : 0;
}

int trailingClip(const Cigar& c) {
    // A CIGAR that is one single clip counts as leading only, so its length does not enter the sum
    // of both clips twice.
    return c.size() > 1 && Cigar::opCode(c.back()) == Cigar::S ? (int)Cigar::opLength(c.back()) : 0;
}

}  // namespace

// Adds the hashes of the n - k + 1 k-mers of seq to out without clearing it, so that calls for
// several sequences can fill one set. Input shorter than k, or k below 1, adds nothing.
void AssemblerBase::getKmerHashs(const char* seq, int n, int k, std::set<unsigned long>& out) {
    if (k < 1 || n < k) return;
    uint64_t top = 1;  // 33^(k-1)
    for (int j = 1; j < k; j++) top *= 33;
    uint64_t hash = kmerHash(seq, k);
    out.insert(hash);
    for (int i = 0; i + k < n; i++) {
        // Drops the first byte at its weight 33^(k-1), shifts by one power and adds the next byte.
        // From AC to CG with k = 2: (2212 - 65 * 33) * 33 + 71 = 2282, which equals 67 * 33 + 71.
        // Unsigned wrap-around does not disturb this, as the arithmetic is modulo 2^64 throughout.
        hash = (hash - (uint64_t)(int64_t)(signed char)seq[i] * top) * 33 + (uint64_t)(int64_t)(signed char)seq[i + k];
        if constexpr (kCheckRolledHash) assemblerCheck(kmerHash(seq + i + 1, k) == hash, "hasher.hash_value(seq+i) == hash");
        out.insert(hash);
    }
}

void collectSoftClipKmerHashs(const GRAPH::ReadSequenceList& list, int k, std::set<unsigned long>& out,
                              int debugFlags) {
    const bool verbose = debugFlags & 4;
    for (const GRAPH::ReadSequence& rs : list.sequences) {
        const int s = rs.start, e = rs.stop;
        if (e - s <= k) continue;
        auto take = [&](int from, int to, const char* which) {
            if (verbose)
                fprintf(stderr, "seq %s (%d-%d) sc(%d-%d) K %d %s soft clip seq : %.*s\n", rs.name, s, e,
                        rs.windowStart, rs.windowStop, k, which, to - from, rs.bases + from);
            if (to - from >= k) AssemblerBase::getKmerHashs(rs.bases + from, to - from, k, out);
        };
        // With k = 10, start 0 and windowStart 5 this takes bases 0 to 14, so its last k-mer, at
        // 5, is the first one that starts inside the window. The minimum keeps the stretch within
        // the sequence.
        if (rs.windowStart > s) take(s, std::min(rs.windowStart + k, e), "head");
        // The tail mirrors this: with windowStop 35 and a stop of 40 it starts at 25 and takes the
        // k-mers at 25 to 30. If fewer than k bases lie before windowStop, the whole sequence is
        // taken; if windowStop is the end of the sequence, nothing is.
        const int t = rs.windowStop - k;
        if (t < s)
            take(s, e, "tail");
        else if (t < e - k)
            take(t, e, "tail");
    }
}

namespace hapcigar {

namespace {
// Below this many cells the vector engines are faster than the bounded fill.
constexpr int64_t kBoundedMinCells = 1 << 14;
}  // namespace

// Insertions and clips use no reference bases, so 5S20M2D10M spans 32, and start plus span is the
// exclusive end of an alignment.
int referenceSpan(const Cigar& c) {
    int n = 0;
    for (uint32_t op : c) {
        const uint32_t code = Cigar::opCode(op);
        if (code == Cigar::M || code == Cigar::D || code == Cigar::N || code == Cigar::EQ || code == Cigar::X)
            n += (int)Cigar::opLength(op);
    }
    return n;
}

Alignment align(SMITHWATERMAN::OVERHANG_STRATEGY strategy, const SMITHWATERMAN::Parameters& param, const char* ref,
                int refLen, const char* alt, int altLen) {
    Alignment a;
    // Nothing to place: reported like an alignment that found no start.
    if (refLen <= 0 || altLen <= 0) return a;
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&a.cigar);
    // Records mostly agree with the reference: the bounded fill visits a small part of the matrix. It gives the
    // engine's alignment, and gives up (the engine then aligns) when too much of the matrix stays reachable.
    const int64_t cells = (int64_t)refLen * altLen;
    // The bounded fill is tried from 2^14 cells on, for example 128 by 128, and only when both
    // sequences pass engineScoresBytes. alignBounded stands last in the condition because it works
    // on the result; its budget is a sixth of the cells.
    if (cells < kBoundedMinCells || !SMITHWATERMAN::engineScoresBytes(ref, refLen) ||
        !SMITHWATERMAN::engineScoresBytes(alt, altLen) ||
        !SMITHWATERMAN::alignBounded(result, ref, refLen, alt, altLen, param, strategy, false, cells / 6)) {
        a.cigar.clear();
        result = SMITHWATERMAN::SWPairwiseAlignmentResult(&a.cigar);
        SMITHWATERMAN::SWPairwiseAlignment(strategy).align(result, ref, refLen, alt, altLen, param);
    }
    a.start = result.alignmentOffset;
    a.score = result.score;
    return a;
}

const SMITHWATERMAN::Parameters& danglingScoring() {
    static const SMITHWATERMAN::Parameters p(1, -4, -6, -1);
    return p;
}

}  // namespace hapcigar

// Works in three passes: dangling records are screened against the soft-clip k-mers and the
// sequences, then they are placed one by one while reference records are added directly, and
// finally the complete and the completed records are aligned in one batch. haps is changed on the
// way: a dangling record gets reference bases filled in around its placed part, or is emptied when
// it could not be placed or when its clips were to be kept.
void computeCigar(const GRAPH::ReadSequenceList& list, std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out,
                  const Haplotype& refHaplotype, int kmerSize, bool keepSoftClips, int maxDanglingLen,
                  int minReadSupport, int debugFlags) {
    using namespace SMITHWATERMAN;
    using hapcigar::Alignment;
    const bool verbose = debugFlags & 4;
    const int k = kmerSize;
    const int refLen = (int)refHaplotype.length;
    const char* refBases = refHaplotype.bases;
    const size_t n = haps.size();
    auto complete = [](const HaplotypeInfo& h) { return h.is_start && h.is_end; };

    bool anyDangling = false;
    for (const HaplotypeInfo& h : haps) anyDangling |= !complete(h);

    std::set<unsigned long> softClip;
    std::vector<char> unconfirmed(n, 0);
    std::vector<int> support(n, 0);
    const bool screening = anyDangling && maxDanglingLen >= 1;
    if (screening) {
        collectSoftClipKmerHashs(list, k, softClip, debugFlags);
        bool anyUnconfirmed = false;
        for (size_t i = 0; i < n; i++) {
            const HaplotypeInfo& h = haps[i];
            if (h.is_ref || complete(h)) continue;
            if ((int)h.bases.size() - k <= 0) {
                unconfirmed[i] = 1;
            } else {
                bool head, tail;
                testWindows(h.bases, k, maxDanglingLen, softClip, head, tail, false);
                unconfirmed[i] = !head && !tail;
            }
            anyUnconfirmed |= unconfirmed[i];
        }
        if (anyUnconfirmed) {
            // A sequence supports an unconfirmed record when that record alone contains it.
            for (const GRAPH::ReadSequence& rs : list.sequences) {
                const char* needle = rs.bases + rs.start;
                const size_t len = (size_t)std::max(0, rs.stop - rs.start);
                int holder = -1, unconfirmedHolders = 0;
                bool otherHolder = false;
                // The search ends as soon as the sequence is found in a record that is not
                // unconfirmed or in a second unconfirmed one, since it can then support none.
                for (size_t i = 0; i < n && !otherHolder && unconfirmedHolders < 2; i++) {
                    const std::string& b = haps[i].bases;
                    if (len > b.size() || !memmem(b.data(), b.size(), needle, len)) continue;
                    if (unconfirmed[i]) {
                        holder = (int)i;
                        unconfirmedHolders++;
                    } else {
                        otherHolder = true;
                    }
                }
                if (unconfirmedHolders == 1 && !otherHolder) support[holder]++;
            }
        }
    }

    const Parameters& dangling = hapcigar::danglingScoring();
    std::vector<std::pair<const char*, size_t>> altSeqs;
    std::vector<size_t> altRecords;  // record of each altSeqs entry
    for (size_t i = 0; i < n; i++) {
        HaplotypeInfo& hi = haps[i];
        if (hi.is_ref) {
            if (refHaplotype.length != hi.bases.size()) {
                fprintf(stderr, "refHaplotype.length() %d != hi.bases.size() %d\n", refLen, (int)hi.bases.size());
                fprintf(stderr, "%.*s\n%s\n", refLen, refBases, hi.bases.c_str());
                assemblerCheck(false, "refHaplotype.length() == hi.bases.size()");
            }
            Haplotype h;
            h.bases = hi.bases.data();
            h.length = hi.bases.size();
            h.loc = refHaplotype.loc;
            h.isRef = true;
            h.score = hi.score;
            h.cigar.append((uint32_t)h.length, Cigar::M);
            out.add(&h);
            continue;
        }
        if (complete(hi)) {
            // altSeqs keeps raw pointers into haps. They stay valid because haps is not resized
            // and a record's bases do not change once it is queued; a dangling record is therefore
            // rewritten first and queued afterwards.
            altSeqs.emplace_back(hi.bases.data(), hi.bases.size());
            altRecords.push_back(i);
            continue;
        }

        // A dangling record: placed on its own first.
        const int len = (int)hi.bases.size();
        Alignment a;
        char headFlag = 'f', tailFlag = 'f';
        if (maxDanglingLen < 1) {
            a = hapcigar::align(LOCAL, dangling, refBases, refLen, hi.bases.data(), len);
            headFlag = tailFlag = 't';
        } else {
            bool head = false, tail = false;
            if (len - k >= 1) testWindows(hi.bases, k, maxDanglingLen, softClip, head, tail, verbose);
            if (head || tail) {
                a = hapcigar::align(LOCAL, dangling, refBases, refLen, hi.bases.data(), len);
                headFlag = head ? 't' : 'f';
                tailFlag = tail ? 't' : 'f';
            } else if (unconfirmed[i] && support[i] >= minReadSupport) {
                // Neither end is backed by soft clips, but enough sequences belong to this record
                // alone. It is aligned with free ends, and clips that fit the neighbouring
                // reference are turned back into matches. With minReadSupport 0 this applies to
                // all unconfirmed records.
                a = hapcigar::align(CLIP_OVERHANGS, dangling, refBases, refLen, hi.bases.data(), len);
                rescueSoftClips(hi.bases, refHaplotype, a, verbose);
            } else {
                a = hapcigar::align(LOCAL, dangling, refBases, refLen, hi.bases.data(), len);
            }
        }
        if (verbose)
            fprintf(stderr, "DanglingHap %s (%c,%c)(%c,%d) align to ref at %d, cigar %s, matching score (%d)\n",
                    hi.bases.c_str(), headFlag, tailFlag, unconfirmed[i] ? 't' : 'f', support[i], a.start,
                    a.cigar.toString().c_str(), a.score);
        if (a.start < 0) {
            if (verbose)
                fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", hi.bases.c_str(),
                        a.start);
            // Empty bases mark a dropped record; it is not queued in altRecords, so the last pass
            // does not see it.
            hi.bases.clear();
            continue;
        }
        const int start = a.start;
        const int stop = start + hapcigar::referenceSpan(a.cigar);
        assemblerCheck(stop <= refLen, "stop <= (int)refHaplotype.length()");
        const int l = leadingClip(a.cigar), r = trailingClip(a.cigar);
        if (l + r >= len) {
            // Nothing of the record was placed.
            hi.bases.clear();
            continue;
        }
        // A clip that hangs over an outer end of the reference does not count: with 5 leading
        // clipped bases, a start of 0 is anchored and a start of 40 is not. A side without a clip
        // is anchored wherever it lies, as the reference fills it up.
        const bool unanchored = (l > 0 && start != 0) || (r > 0 && stop != refLen);

        if (unanchored && keepSoftClips) {
            // Keep the clips: align the clipped record's middle exactly over the stretch it was placed on.
            const int span = stop - start;
            Alignment b = hapcigar::align(GAP_LEADING, kDefaultParameters, refBases + start, span,
                                          hi.bases.data() + l, len - l - r);
            const int newSpan = hapcigar::referenceSpan(b.cigar);
            // The location and the CIGAR of the new haplotype both build on start and stop, so the
            // realigned middle has to begin at the first base of the stretch and cover all of it;
            // otherwise the record is dropped.
            if (b.start == 0 && newSpan == span) {
                if (verbose)
                    fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", hi.bases.c_str(),
                            start, stop, b.cigar.toString().c_str());
                std::string bases;
                Cigar c;
                // A clipped side keeps its bases as S and ends the location at the placement,
                // while an unclipped side is filled with reference bases up to the region's end.
                // With 300 reference bases, start 40, stop 300, 5 clipped bases in front and 260
                // plain matches, the result is 5S260M, located from 40 to 300 relative to the
                // region.
                if (l > 0) {
                    c.append(l, Cigar::S);
                } else {
                    bases.append(refBases, start);
                    c.append(start, Cigar::M);
                }
                bases += hi.bases;
                for (uint32_t op : b.cigar) c.append(Cigar::opLength(op), Cigar::opCode(op));
                if (r > 0) {
                    c.append(r, Cigar::S);
                } else {
                    bases.append(refBases + stop, refLen - stop);
                    c.append(refLen - stop, Cigar::M);
                }
                Haplotype h;
                h.bases = bases.data();
                h.length = bases.size();
                h.loc.contigName = refHaplotype.loc.contigName;
                h.loc.start = refHaplotype.loc.start + (l > 0 ? start : 0);
                h.loc.end = r > 0 ? refHaplotype.loc.start + stop : refHaplotype.loc.end;
                h.isRef = false;
                h.score = hi.score;
                h.cigar = c;
                out.add(&h);
            } else if (verbose) {
                fprintf(stderr, "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                        hi.bases.c_str(), start, stop, start + b.start, start + b.start + newSpan);
            }
            hi.bases.clear();
            continue;
        }

        // Cut the clips and complete the record with the reference on both sides.
        std::string middle = hi.bases.substr(l, len - l - r);
        // For 100 reference bases and a placement at 20 to 80, the record becomes reference 0 to
        // 20, its own middle, and reference 80 to 100, so that the batch can align it against the
        // whole region.
        std::string bases(refBases, start);
        bases += middle;
        if (stop < refLen) bases.append(refBases + stop, refLen - stop);
        hi.bases = std::move(bases);
        altSeqs.emplace_back(hi.bases.data(), hi.bases.size());
        altRecords.push_back(i);
    }

    if (altSeqs.empty()) return;
    std::vector<Cigar> cigars = CigarUtils::calculateCigars(refBases, refLen, altSeqs);
    assemblerCheck(altSeqs.size() == cigars.size(), "altSeqs.size() == cigars.size()");
    for (size_t j = 0; j < altRecords.size(); j++) {
        const HaplotypeInfo& hi = haps[altRecords[j]];
        const Cigar& c = cigars[j];
        bool skip = false;
        for (uint32_t op : c) skip |= Cigar::opCode(op) == Cigar::N;
        const int span = hapcigar::referenceSpan(c);
        // This matches the filter in findBestPaths: an empty CIGAR spans 0 and fails, and so does
        // an alignment that leaves reference bases uncovered.
        if (skip || span < 30 || span != refLen) continue;
        Haplotype h;
        h.bases = hi.bases.data();
        h.length = hi.bases.size();
        h.loc = refHaplotype.loc;
        h.isRef = false;
        h.score = hi.score;
        h.cigar = c;
        if (verbose) {
            char buf[2048];
            snprintf(buf, sizeof buf, "Adding haplotype %s from graph with kmer %d", c.toString().c_str(), kmerSize);
            logger.info("%s", buf);
        }
        out.add(&h);
    }
}
