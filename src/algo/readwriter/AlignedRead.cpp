/*
 * Carries a read through local realignment: strips its clips, builds candidate haplotypes from
 * known alleles or from the read's own indel, places the read on one of them, and writes the
 * result to a BAM record. The working state sits in realignedCigar and realignedStart, where an
 * empty CIGAR means no change and a start of -1 means not set. Code that accepts a new placement
 * calls commitRealignment first, because it drops the cached record and fills in a missing start.
 * computeMismatchTags must then run before toBam, which copies nm into the record and keeps
 * returning the cached one afterwards.
 */
#include "algo/readwriter/AlignedRead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Exception.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace realign {

namespace {

// Packs a CIGAR element the way BAM stores it, length above a 4-bit operation: a 3-base insertion
// is 3 << 4 | 1 = 49.
constexpr uint32_t el(uint32_t op, uint32_t len) { return len << 4 | op; }
// Padding counts as a clip here, so stripClips and setRealignedCigar treat it as part of a clip
// run.
bool isClip(uint32_t op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD; }
bool isMatch(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Maps A, C, G and T to 0 to 3 and every other byte, lower-case letters included, to 4.
struct BaseCodes {
    uint8_t t[256];
    constexpr BaseCodes() : t() {
        for (int i = 0; i < 256; ++i) t[i] = 4;
        t[int('A')] = 0;
        t[int('C')] = 1;
        t[int('G')] = 2;
        t[int('T')] = 3;
    }
};
constexpr BaseCodes kCodes;

}  // namespace

// The macros spell out all 256 entries from the constexpr table, so this array is
// constant-initialized and can be read by other static initializers.
const uint8_t kBaseCode[256] = {
#define R4(i) kCodes.t[i], kCodes.t[i + 1], kCodes.t[i + 2], kCodes.t[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

// The returned record still belongs to the read. A read of another class raises instead of
// yielding null, so callers need no check.
const bam1_t* rawRecord(const Read* read) {
    if (auto* b = dynamic_cast<const BAMRead*>(read)) return &b->bam;
    throw RuntimeError("Realigner: a read without its raw record");
}

std::string cigarText(const Cigar& cigar) {
    if (cigar.empty()) return "*";
    std::string s;
    for (uint32_t c : cigar) {
        s += std::to_string(cigar_oplen(c));
        s += cigarLetters[cigar_op(c)];
    }
    return s;
}

// ---------------------------------------------------------------------------------------------------------------
// AlignedRead

AlignedRead::AlignedRead(Read* r, int leading, int trailing)
    : read(r), leadingSoftClips(leading), trailingSoftClips(trailing), realignedMappingQual(r->mapq) {}

// Frees the record unless toBam(true) has already handed it to the caller.
AlignedRead::~AlignedRead() {
    if (cachedRecord) bam_destroy(cachedRecord);
}

int AlignedRead::alignedLength() const { return read->len - leadingSoftClips - trailingSoftClips; }

// Keeps the operations between the leading clip run and the next clip, so 5S40M2D10M3S becomes
// 40M2D10M. A CIGAR of clips alone leaves the result empty, which later steps take as no change.
void AlignedRead::stripClips() {
    realignedCigar.clear();
    int i = 0;
    const int n = read->n_cigar;
    while (i < n && isClip(cigar_op(read->cigar[i]))) ++i;
    for (; i < n && !isClip(cigar_op(read->cigar[i])); ++i) realignedCigar.push_back(read->cigar[i]);
}

// Takes a CIGAR for the aligned bases alone and puts the read's original clip runs back around it.
// With 5S50M3S and a new 20M2D30M the result is 5S20M2D30M3S. Passing a CIGAR that already has its
// clips would double them.
void AlignedRead::setRealignedCigar(const Cigar& cigar) {
    if (leadingSoftClips == 0 && trailingSoftClips == 0) {
        realignedCigar = cigar;
        return;
    }
    const uint32_t* c = read->cigar;
    const int n = read->n_cigar;
    Cigar out;
    int i = 0;
    for (; i < n && isClip(cigar_op(c[i])); ++i) out.push_back(c[i]);
    out.insert(out.end(), cigar.begin(), cigar.end());
    // The trailing run: the first clip operation after the first non-clip one, up to the next non-clip one.
    int j = i;
    while (j < n && !isClip(cigar_op(c[j]))) ++j;
    for (; j < n && isClip(cigar_op(c[j])); ++j) out.push_back(c[j]);
    realignedCigar.swap(out);
}

// Returns whether the realignment should be kept. An empty or unchanged CIGAR is refused whatever
// the start, and a start further than maxMove from the original position is refused too; a
// distance of exactly maxMove passes.
bool AlignedRead::commitRealignment(int maxMove) {
    // A record built earlier holds the old alignment, and toBam would go on returning it.
    if (cachedRecord) {
        bam_destroy(cachedRecord);
        cachedRecord = nullptr;
    }
    if (realignedCigar.empty()) return false;
    if (int(realignedCigar.size()) == read->n_cigar &&
        std::equal(realignedCigar.begin(), realignedCigar.end(), read->cigar))
        return false;
    // No start was chosen, so the read keeps its position. Storing it here also makes toBam
    // recompute the bin for the new CIGAR.
    if (realignedStart == -1) {
        realignedStart = int(read->pos);
        return true;
    }
    // Widened to 64 bits so that the subtraction cannot overflow.
    return std::abs(int64_t(realignedStart) - int64_t(read->pos)) <= maxMove;
}

// ref must be null-terminated, with its first base at position leftmostIndex. The result is
// mismatches plus inserted and deleted bases: 10M2I20M with one mismatch gives 3.
void AlignedRead::computeMismatchTags(const char* ref, int leftmostIndex) {
    nm = 0;
    if (realignedCigar.empty()) return;
    const char* bases = read->getBases();
    int64_t refOff = int64_t(realignedStart != -1 ? realignedStart : int(read->pos)) - leftmostIndex;
    int64_t readOff = 0;
    const int64_t refLen = int64_t(strlen(ref));
    int mismatches = 0, ins = 0, del = 0;
    const size_t n = realignedCigar.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(realignedCigar[i]);
        const int64_t len = cigar_oplen(realignedCigar[i]);
        if (isMatch(op)) {
            for (int64_t k = 0; k < len; ++k) {
                const int64_t r = refOff + k, q = readOff + k;
                // Bases that fall outside the reference window or past the end of the read are not
                // compared and add nothing to the count.
                if (r >= 0 && r < refLen && q < read->len && bases[q] != ref[r]) ++mismatches;
            }
            refOff += len;
            readOff += len;
        } else if (op == BAM_CINS) {
            ins += int(len);
            readOff += len;
        } else if (op == BAM_CDEL) {
            // A deletion at either end of the CIGAR is not counted, but the reference offset still
            // moves past it.
            if (i != 0 && i + 1 != n) del += int(len);
            refOff += len;
        } else if (op == BAM_CSOFT_CLIP) {
            readOff += len;
        }
    }
    nm = mismatches + ins + del;
}

// Builds the record on first use and caches it. With release true the caller becomes the owner and
// must destroy it, and a later call builds a new one; otherwise it stays owned by this object.
bam1_t* AlignedRead::toBam(bool release) {
    if (!cachedRecord) {
        const bam1_t* src = rawRecord(read);
        bam1_t* b = bam_init();
        b->core = src->core;
        // Without a new CIGAR the variable-length data is copied whole, so the tags stay as they
        // were.
        if (realignedCigar.empty()) {
            if (bam_realloc_data(b, size_t(src->data_len)) < 0) throw std::bad_alloc();
            memcpy(b->data, src->data, size_t(src->data_len));
            b->data_len = src->data_len;
            b->l_aux = src->l_aux;
            b->l_extranul = src->l_extranul;
        } else {
            const size_t nameBytes = size_t(src->core.l_qname) + src->l_extranul;
            const uint8_t* seq = bam_get_seq(src);
            // Bases are packed two to a byte and followed by one quality byte each: 5 bases take 3
            // + 5 = 8 bytes.
            const size_t seqBytes = size_t((src->core.l_qseq + 1) / 2 + src->core.l_qseq);
            const uint8_t* aux = bam_get_aux(src);
            const size_t auxBytes = size_t(src->data + src->data_len - aux);
            // A BAM record stores name, CIGAR, bases, qualities and tags back to back, so a CIGAR
            // of another length moves everything behind it and the block is rebuilt piece by
            // piece.
            const size_t total = nameBytes + 4 * realignedCigar.size() + seqBytes + auxBytes;
            if (bam_realloc_data(b, total) < 0) throw std::bad_alloc();
            uint8_t* p = b->data;
            memcpy(p, src->data, nameBytes);
            p += nameBytes;
            memcpy(p, realignedCigar.data(), 4 * realignedCigar.size());
            p += 4 * realignedCigar.size();
            memcpy(p, seq, seqBytes);
            p += seqBytes;
            if (auxBytes) memcpy(p, aux, auxBytes);
            b->data_len = int32_t(total);
            b->l_aux = int32_t(auxBytes);
            b->l_extranul = src->l_extranul;
            b->core.n_cigar = uint16_t(realignedCigar.size());
            const int32_t oldPos = src->core.pos;
            if (realignedStart != -1) {
                b->core.pos = realignedStart;
                const uint32_t rl = cigar_rlen(realignedCigar.data(), int(realignedCigar.size()));
                // The bin is derived from the start and the reference span, and both may have
                // changed.
                b->core.bin = bam_reg2bin(realignedStart, int64_t(realignedStart) + rl);
            }
            if (realignedMappingQual != -1) b->core.qual = uint8_t(realignedMappingQual);
            // The old tag is removed first so that the record never carries two. The text comes
            // from src, since b already holds the new CIGAR.
            if (uint8_t* f = bam_aux_find(b, "OC")) bam_aux_remove(b, f);
            const std::string oc = cigarToString(src->core.n_cigar, bam_get_cigar(src));
            if (bam_aux_push(b, "OC", 'Z', int(oc.size() + 1), oc.c_str()) < 0) throw std::bad_alloc();
            // OP keeps the original position, 1-based where core.pos is 0-based, and is written
            // only when the read moved: 999 is stored as 1000.
            if (b->core.pos != oldPos) {
                if (uint8_t* f = bam_aux_find(b, "OP")) bam_aux_remove(b, f);
                const int32_t op = oldPos + 1;
                if (bam_aux_push(b, "OP", 'i', 4, &op) < 0) throw std::bad_alloc();
            }
            // MD describes matches against the old placement and is dropped, not recomputed.
            if (uint8_t* f = bam_aux_find(b, "MD")) bam_aux_remove(b, f);
            // NM is refreshed only where the read already had it. Values up to 255 fit the
            // one-byte type 'C'; larger ones need the four-byte 'i'.
            if (uint8_t* f = bam_aux_find(b, "NM")) {
                bam_aux_remove(b, f);
                int rc;
                if (nm <= 255) {
                    const uint8_t v = uint8_t(nm);
                    rc = bam_aux_push(b, "NM", 'C', 1, &v);
                } else {
                    const int32_t v = nm;
                    rc = bam_aux_push(b, "NM", 'i', 4, &v);
                }
                if (rc < 0) throw std::bad_alloc();
            }
        }
        // Needs the final position and CIGAR, so it comes last.
        b->end = bam_end_pos(b);
        cachedRecord = b;
    }
    bam1_t* out = cachedRecord;
    if (release) cachedRecord = nullptr;
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Alleles and consensuses

int classifyAllele(int r, const std::string& alt) {
    // Returns 5 for alleles that are not plain sequence: <DEL>, a lone control character, a
    // leading or trailing dot, or breakend brackets. Otherwise the length against r decides: 3
    // when they differ, 1 for a single base, 2 for a longer replacement of equal length. These
    // tests come first because <DEL> would otherwise pass as a 5-base allele.
    const size_t a = alt.size();
    if (a > 2 && alt.front() == '<' && alt.back() == '>') return 5;
    if (a == 1 && (unsigned char)alt[0] < 32) return 5;
    if (a > 0 && (alt.front() == '.' || alt.back() == '.')) return 5;
    if (alt.find_first_of("[]") != std::string::npos) return 5;
    if (int(a) != r) return 3;
    return r == 1 ? 1 : 2;
}

int classifyAlleles(int r, const std::vector<std::string>& alts) {
    // Zero means no allele seen yet and is also the result for an empty list. One differing class
    // is enough to return 4.
    int type = 0;
    for (const std::string& alt : alts) {
        const int t = classifyAllele(r, alt);
        if (type == 0)
            type = t;
        else if (t != type)
            return 4;
    }
    return type;
}

// Puts alt in place of the r reference bases at p. With a 100-base window at 1000, p 1010, r 1 and
// alt ACG, k is 10 and the CIGAR is 11M2I89M over 102 bases. With r 3 and a one-base alt it is
// 11M2D87M over 98.
void createConsensus(const std::string& window, int leftMostIndex, int p, int r, const std::string& alt,
                     Consensus& out) {
    const int k = p - leftMostIndex;
    const int a = int(alt.size());
    // Equal lengths would give an indel of length zero, which the placement code cannot use.
    if (a == r) throw RuntimeError("altLen == refLen in createConsensus");
    const int w = int(window.size());
    out.bases.clear();
    out.bases.reserve(window.size());
    if (k > 0) out.bases.append(window, 0, size_t(std::min(k, w)));
    out.bases += alt;
    if (k + r < w) out.bases.append(window, size_t(k + r), std::string::npos);
    out.refOffset = 0;
    out.totalScore = 0;
    out.cigar.clear();
    out.cigar.push_back(el(BAM_CMATCH, uint32_t(k + std::min(r, a))));
    if (a > r)
        out.cigar.push_back(el(BAM_CINS, uint32_t(a - r)));
    else
        out.cigar.push_back(el(BAM_CDEL, uint32_t(r - a)));
    out.cigar.push_back(el(BAM_CMATCH, uint32_t(std::max(0, w - k - r))));
}

// Builds a haplotype from the read's single indel, taking matched stretches from the window, so
// the read's mismatches do not enter it. For a 100-base window at 1000 and a read at 1020 with
// 30M2D20M, it holds 20 + 30 + 20 bases and a tail of 28, 98 in all. On false, out may be partly
// filled and must not be used.
bool consensusFromRead(const std::string& window, int leftMostIndex, const AlignedRead& ar, Consensus& out) {
    const int64_t start = ar.realignedStart != -1 ? ar.realignedStart : int64_t(ar.read->pos);
    if (start < 0 || start < leftMostIndex) return false;
    const int64_t w = int64_t(window.size());
    const int64_t k = start - leftMostIndex;
    if (k > w) return false;
    out.bases.clear();
    out.bases.reserve(window.size());
    out.bases.append(window, 0, size_t(k));
    out.refOffset = int(k);
    out.totalScore = 0;
    out.cigar.clear();
    bool failed = false;
    int indels = 0;
    int64_t refCur = k, readCur = 0;
    const char* bases = ar.read->getBases();
    for (uint32_t c : ar.realignedCigar) {
        const uint32_t op = cigar_op(c);
        const int64_t len = cigar_oplen(c);
        if (isMatch(op) || op == BAM_CREF_SKIP) {
            // A reference skip uses no read bases, so only true matches advance the read cursor.
            if (isMatch(op)) readCur += len;
            if (refCur + len > w) {
                failed = true;
                if (refCur < w) out.bases.append(window, size_t(refCur), std::string::npos);
            } else {
                out.bases.append(window, size_t(refCur), size_t(len));
            }
            refCur += len;
            out.cigar.push_back(el(BAM_CMATCH, uint32_t(len)));
        } else if (op == BAM_CINS) {
            for (int64_t i = 0; i < len; ++i) {
                // readCur counts from the first aligned base, so the leading soft clips are added
                // to index the full read. This expects the CIGAR as stripClips leaves it.
                const int64_t q = ar.leadingSoftClips + readCur + i;
                const char b = q < ar.read->len ? bases[q] : 'N';
                if (!isRegularBase(b)) {
                    failed = true;
                    break;
                }
                out.bases += b;
            }
            readCur += len;
            ++indels;
            out.cigar.push_back(c);
        } else if (op == BAM_CDEL) {
            refCur += len;
            ++indels;
            out.cigar.push_back(c);
        }
    }
    // Checking refCur here also keeps the append below within the window, since
    // std::string::append throws when the start lies past the end.
    if (failed || indels != 1 || refCur > w) return false;
    out.bases.append(window, size_t(refCur), std::string::npos);
    return true;
}

// Moves a lone indel as far left as the sequence allows without changing the haplotype; a CIGAR
// with no indel or several comes back as it is. For reference GCACAT and 3M2D1M, the last two
// matched bases equal the deleted CA, so s is 2 and the result is 1M2D3M.
Cigar leftShiftIndel(const Cigar& cigar, const char* ref, int refLength, const char* bases, int refOffset,
                     int basesOffset) {
    int indels = 0;
    for (uint32_t c : cigar)
        if (cigar_op(c) == BAM_CINS || cigar_op(c) == BAM_CDEL) ++indels;
    if (indels != 1) return cigar;
    Cigar out, pending;
    int64_t refOff = refOffset, basesOff = basesOffset;
    // Moves the pending elements to the output, joining neighbouring matches, and advances both
    // offsets. The join is what turns the 2M left by a shift and the following 1M into 3M.
    auto flush = [&]() {
        for (uint32_t c : pending) {
            if (!out.empty() && cigar_op(out.back()) == BAM_CMATCH && cigar_op(c) == BAM_CMATCH)
                out.back() = el(BAM_CMATCH, cigar_oplen(out.back()) + cigar_oplen(c));
            else
                out.push_back(c);
            if (cigar_consumes_ref(cigar_op(c))) refOff += cigar_oplen(c);
            if (cigar_consumes_query(cigar_op(c))) basesOff += cigar_oplen(c);
        }
        pending.clear();
    };
    for (uint32_t c : cigar) {
        const uint32_t op = cigar_op(c);
        if (!pending.empty() && op == BAM_CMATCH && cigar_op(pending.back()) == BAM_CMATCH)
            pending.back() = el(BAM_CMATCH, cigar_oplen(pending.back()) + cigar_oplen(c));
        else
            pending.push_back(c);
        if (op != BAM_CINS && op != BAM_CDEL) continue;
        if (pending.size() == 2 && isMatch(cigar_op(pending[0])) && cigar_oplen(pending[0]) > 0) {
            const int64_t e = cigar_oplen(pending[0]), l = cigar_oplen(c);
            // Keeps the deletion comparison from reading past the end of the reference.
            if (refOff + e + l <= refLength) {
                int64_t s = 0;
                if (op == BAM_CDEL) {
                    while (s < e && ref[refOff + e + l - 1 - s] == ref[refOff + e - 1 - s]) ++s;
                } else {
                    // Each step also requires the base before the insertion to match the
                    // reference, so the shift stops at a mismatch.
                    while (s < e && bases[basesOff + e + l - 1 - s] == bases[basesOff + e - 1 - s] &&
                           bases[basesOff + e - 1 - s] == ref[refOff + e - 1 - s])
                        ++s;
                }
                if (s > 0) {
                    pending.clear();
                    // When the indel shifts through the whole match, no zero-length element is
                    // written and the CIGAR begins with the indel.
                    if (e - s > 0) pending.push_back(el(BAM_CMATCH, uint32_t(e - s)));
                    pending.push_back(c);
                    pending.push_back(el(BAM_CMATCH, uint32_t(s)));
                }
            }
        }
        flush();
    }
    flush();
    return out;
}

// Translates offset o on the consensus bases into a start and CIGAR on the reference. False means
// the consensus does not begin with an insertion and a match, or a match and an indel; in that
// case the read is left untouched.
bool placeReadOnConsensus(const Consensus& cons, int leftMostIndex, AlignedRead& read, int o) {
    const Cigar& c = cons.cigar;
    if (c.size() < 2) return false;
    uint32_t indel;
    int b;
    if (cigar_op(c[0]) == BAM_CINS) {
        if (cigar_op(c[1]) != BAM_CMATCH) return false;
        indel = c[0];
        b = 0;
    } else if (cigar_op(c[0]) == BAM_CMATCH && (cigar_op(c[1]) == BAM_CINS || cigar_op(c[1]) == BAM_CDEL)) {
        b = int(cigar_oplen(c[0]));
        indel = c[1];
    } else {
        return false;
    }
    const int L = read.alignedLength();
    // E is where the indel begins on the consensus and R is the end of the read, exclusive. With E
    // 50, a 3-base insertion, o 40 and 30 aligned bases, R is 70 and the result is 10M3I17M.
    const int E = cons.refOffset + b;
    const int R = o + L;
    const int il = int(cigar_oplen(indel));
    const bool ins = cigar_op(indel) == BAM_CINS;
    Cigar nc;
    bool appendRest = true;
    if (o < E) {
        read.realignedStart = leftMostIndex + o;
        // The read ends before the indel, so it needs no new CIGAR, and the empty one makes
        // commitRealignment return false.
        if (R <= E) {
            read.realignedCigar.clear();
            return true;
        }
        nc.push_back(el(BAM_CMATCH, uint32_t(E - o)));
        if (ins) {
            // The read ends inside the insertion, so only the inserted bases it covers are written
            // and no match follows.
            if (R < E + il) {
                nc.push_back(el(BAM_CINS, uint32_t(R - E)));
                appendRest = false;
            } else {
                nc.push_back(indel);
            }
        } else {
            nc.push_back(indel);
        }
    } else {
        // A read that starts at or after a deletion, or past the whole insertion, does not span
        // the indel and is left without a new CIGAR.
        if (!ins || o >= E + il) {
            read.realignedCigar.clear();
            return true;
        }
        if (R < E + il) {
            nc.push_back(el(BAM_CINS, uint32_t(L)));
            appendRest = false;
        } else {
            // The read starts inside the insertion, which takes up no reference, so its first
            // match lies at E. With o 51 in the example above, the CIGAR is 2I28M.
            read.realignedStart = leftMostIndex + E;
            nc.push_back(el(BAM_CINS, uint32_t(E + il - o)));
        }
    }
    if (appendRest) {
        int64_t used = 0;
        for (uint32_t x : nc)
            if (cigar_op(x) != BAM_CDEL) used += cigar_oplen(x);
        if (L - used > 0) nc.push_back(el(BAM_CMATCH, uint32_t(L - used)));
    }
    // Restores the clips, so from here on realignedCigar covers the whole read again, not just its
    // aligned part.
    read.setRealignedCigar(nc);
    return true;
}

void printConsensus(FILE* out, const Consensus& c) {
    fprintf(out, "Consensus(%d:%s:%s:%d)", c.refOffset, c.bases.c_str(), cigarText(c.cigar).c_str(), c.totalScore);
}

void printConsensus(FILE* out, const std::vector<Consensus>& cs) {
    for (const Consensus& c : cs) {
        printConsensus(out, c);
        fputc('\n', out);
    }
}

}  // namespace realign
