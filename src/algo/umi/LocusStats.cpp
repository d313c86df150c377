/*
 * Walks reads along their CIGARs, adds up bases and indel classes per reference position, and
 * prepares chosen positions for allele counting. The interval container indexes its record vectors
 * by interval start, and depth counting uses the interval cached by the lookup to handle a run of
 * letters at once. The tally is a second path to the same base counts: it gathers them in packed
 * bytes and moves them into the depth records before a byte can overflow. addLoci belongs after
 * depth counting and any flush, because it takes the major base and indel class from the finished
 * records.
 */
#include "algo/umi/LocusStats.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

// Built at compile time, so kBaseCode is ready before any static initializer runs. Lowercase
// letters and N keep the code 4, which the counting loops skip.
struct BaseCodeTable {
    uint8_t v[256];
    constexpr BaseCodeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 4;
        v['A'] = 0;
        v['C'] = 1;
        v['G'] = 2;
        v['T'] = 3;
    }
};
constexpr BaseCodeTable kCodes;

// The strict comparison keeps the first of equal maxima: for counts 3, 7, 7, 1 the result is 1.
// With n of 1 or less it returns 0 without reading v.
int argmax(const int32_t* v, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

}  // namespace

const uint8_t kBaseCode[256] = {
#define R4(i) kCodes.v[i], kCodes.v[i + 1], kCodes.v[i + 2], kCodes.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

// ---- records --------------------------------------------------------------------------------------------------

void DepthCount::clear() {
    // The class counts nBase and nIndel stay as they are; a record of two bases has just those two
    // counts reset.
    for (int i = 0; i < nBase && i < 4; ++i) base[i] = 0;
    for (int i = 0; i < nIndel && i < 5; ++i) indel[i] = 0;
}

DepthCount& DepthCount::operator+=(const DepthCount& o) {
    // All slots are added whatever nBase and nIndel say, and the destination keeps its own class
    // counts.
    for (int i = 0; i < 4; ++i) base[i] += o.base[i];
    for (int i = 0; i < 5; ++i) indel[i] += o.indel[i];
    return *this;
}

int DepthCount::depth() const {
    int d = 0;
    for (int i = 0; i < nBase && i < 4; ++i) d += base[i];
    return d;
}

int DepthCount::majorBase() const { return nBase <= 1 ? 0 : argmax(base, std::min(nBase, 4)); }
int DepthCount::majorIndel() const { return nIndel <= 1 ? 0 : argmax(indel, std::min(nIndel, 5)); }

// refIndex and the length of hist survive, so a locus set up by addLoci stays a locus and can be
// filled again.
void BaseAlleleCount::clear() {
    for (int i = 0; i < 8; ++i) familyCount[i] = familyQualSum[i] = 0;
    depth = qualSum = 0;
    for (auto& h : hist) h = {0, 0};
}

BaseAlleleCount& BaseAlleleCount::operator+=(const BaseAlleleCount& a) {
    // The cells are added index by index, so both sides must have been selected as loci, or
    // neither. refIndex is not merged; the destination's value stands.
    if (hist.size() != a.hist.size()) assertionFailed("hist.size() == a.hist.size()");
    for (size_t i = 0; i < hist.size(); ++i) {
        hist[i].first += a.hist[i].first;
        hist[i].second += a.hist[i].second;
    }
    depth += a.depth;
    qualSum += a.qualSum;
    for (int i = 0; i < 8; ++i) {
        familyCount[i] += a.familyCount[i];
        familyQualSum[i] += a.familyQualSum[i];
    }
    return *this;
}

void IndelAlleleCount::clear() {
    for (int i = 0; i < 8; ++i) familyCount[i] = spare[i] = 0;
    depth = delCount = insCount = 0;
    for (auto& h : hist) h = 0;
}

IndelAlleleCount& IndelAlleleCount::operator+=(const IndelAlleleCount& a) {
    if (hist.size() != a.hist.size()) assertionFailed("hist.size() == a.hist.size()");
    for (size_t i = 0; i < hist.size(); ++i) hist[i] += a.hist[i];
    for (int i = 0; i < 8; ++i) {
        familyCount[i] += a.familyCount[i];
        spare[i] += a.spare[i];
    }
    depth += a.depth;
    delCount += a.delCount;
    insCount += a.insCount;
    return *this;
}

// ---- the container --------------------------------------------------------------------------------------------

template <class T>
LocusStatWithIterval<T>::LocusStatWithIterval(const std::vector<TidInterval>& list) {
    for (const TidInterval& t : list) {
        // The map merges equal intervals into one entry, so a duplicate in the list adds no second
        // set of records.
        Records& v = intervals[IntervalKey{t.tid, t.start, t.end}];
        v.resize(t.end > t.start ? t.end - t.start : 0);
    }
    rebuildIndex();
}

// Maps each start to its record vector. The pointers lead into std::map nodes, which do not move
// when other keys are inserted.
template <class T>
void LocusStatWithIterval<T>::rebuildIndex() {
    boundaries.clear();
    for (auto& kv : intervals) {
        // An empty interval must stay out: as the nearest start below a position it would hide an
        // earlier interval that does hold the position.
        if (kv.second.empty()) continue;
        // Of two intervals with one start the later key (the longer one) answers.
        boundaries[Boundary(kv.first.tid, kv.first.start)] = Span{&kv.second, kv.first.end};
    }
    // Clearing the map invalidated the cached iterator. end() stands for "nothing cached"
    // throughout the lookup.
    lastBoundary = boundaries.end();
}

template <class T>
void LocusStatWithIterval<T>::clear() {
    for (auto& kv : intervals)
        for (T& r : kv.second) r.clear();
}

template <class T>
T* LocusStatWithIterval<T>::find(int32_t tid, uint32_t pos) {
    if (tid < 0) {
        lastBoundary = boundaries.end();
        return nullptr;
    }
    // The cached interval is tried first, so runs of nearby positions skip the tree search. With
    // an interval from 100 to 200, position 150 gives record 50 and position 200 falls outside.
    if (lastBoundary != boundaries.end() && lastBoundary->first.first == tid && lastBoundary->first.second <= pos &&
        pos < lastBoundary->second.end)
        return &(*lastBoundary->second.records)[pos - lastBoundary->first.second];
    // upper_bound gives the first start beyond pos, so the entry before it has the nearest start
    // at or below pos. If there is none before it, no interval can hold the position.
    auto it = boundaries.upper_bound(Boundary(tid, pos));
    if (it == boundaries.begin()) {
        lastBoundary = boundaries.end();
        return nullptr;
    }
    --it;
    // The entry before may belong to a lower contig or end before pos. Either way the cache is
    // dropped along with the null answer.
    if (it->first.first != tid || pos >= it->second.end) {
        lastBoundary = boundaries.end();
        return nullptr;
    }
    // count() reads this iterator straight after a successful lookup to learn where the interval
    // ends.
    lastBoundary = it;
    return &(*it->second.records)[pos - it->first.second];
}

template <class T>
LocusStatWithIterval<T>& LocusStatWithIterval<T>::operator+=(const LocusStatWithIterval& src) {
    for (const auto& kv : src.intervals) {
        // A key missing here is created with an empty vector, which the next test then treats as a
        // new interval.
        Records& dst = intervals[kv.first];
        if (dst.empty()) {
            dst = kv.second;
            if (dst.empty()) continue;
            // A new interval enters the index as building would put it.
            Span& span = boundaries[Boundary(kv.first.tid, kv.first.start)];
            // A fresh map entry has null records. Otherwise the longer interval wins the shared
            // start, the same rule as in rebuildIndex.
            if (!span.records || span.end <= kv.first.end) span = Span{&dst, kv.first.end};
            // The new start may lie closer to a position than the cached interval's, so the next
            // lookup has to search again.
            lastBoundary = boundaries.end();
            continue;
        }
        if (kv.second.size() != dst.size()) assertionFailed("src.size() == dst.size()");
        for (size_t i = 0; i < dst.size(); ++i) dst[i] += kv.second[i];
    }
    return *this;
}

// The member templates are defined in this file, so they must be instantiated here for other files
// to link. A new record type needs its own line, matched by an extern declaration in the header.
template class LocusStatWithIterval<DepthCount>;
template class LocusStatWithIterval<AlleleCount>;

// ---- depth counting -------------------------------------------------------------------------------------------

void LocusDepthCount::visit(const bam1_t* b) {
    const int n = b->core.l_qseq;
    // The buffer grows to the longest read seen and is reused; count() gets n, so letters left
    // from a longer read are not looked at.
    if ((int)bases.size() < n) bases.resize((size_t)n);
    if (n > 0) bam_seq_decode(n, bam_get_seq(b), bases.data(), 0);
    count(b->core.tid, (uint32_t)b->core.pos, bam_get_cigar(b), (int)b->core.n_cigar, bases.data(), n);
}

void LocusDepthCount::visit(const Read* r) {
    // A read without letters still goes through count() with zero letters, so its insertions and
    // deletions are counted but no bases are.
    const char* letters = r->len > 0 ? r->getBases() : nullptr;
    count(r->tid, r->pos, r->cigar, r->n_cigar, letters, letters ? r->len : 0);
}

namespace {

// Counts letter k into record d[k]. Each letter is first counted under its own code (and the no-indel class),
// which every record has room for; a record of fewer than 4 bases (or 3 indel classes) then has the count moved
// to its last entry, so that the common loop has no index to clamp and no dependence on the records' sizes.
template <bool Indels>
void addDepthLetters(const char* letters, uint32_t n, DepthCount* d) {
    bool narrow = false;
    for (uint32_t k = 0; k < n; ++k) {
        const int code = kBaseCode[(uint8_t)letters[k]];
        if (code > 3) continue;
        d[k].base[code] += 1;
        if (Indels) d[k].indel[2] += 1;
        // Bitwise operators keep this free of branches; the flag just notes whether any counted
        // record needs the second pass.
        narrow |= (d[k].nBase < 4) | (Indels & (d[k].nIndel < 3));
    }
    if (!narrow) return;
    for (uint32_t k = 0; k < n; ++k) {
        const int code = kBaseCode[(uint8_t)letters[k]];
        if (code > 3) continue;
        // With nBase 2, a T was first counted in base[3]; this pass takes it out there and adds it
        // to base[1]. Letters skipped above are skipped again, so nothing is taken away that was
        // not added.
        const int b = std::min(code, d[k].nBase - 1);
        if (b != code) {
            d[k].base[code] -= 1;
            d[k].base[b] += 1;
        }
        const int c = std::min(2, d[k].nIndel - 1);
        if (Indels && c != 2) {
            d[k].indel[2] -= 1;
            d[k].indel[c] += 1;
        }
    }
}

}  // namespace

void LocusDepthCount::count(int32_t tid, uint32_t pos, const uint32_t* cigar, int nCigar, const char* letters,
                            int nLetters) {
    // Bit value 2 of train_flags switches on both the indel classes below and the no-indel class
    // counted per letter.
    const bool indels = (train_flags & 2) != 0;
    uint32_t r = pos;
    int q = 0;
    for (int k = 0; k < nCigar; ++k) {
        // A CIGAR word holds the operation in its low four bits and the length above them.
        // Operations 0, 7 and 8 are aligned blocks, 1 an insertion, 2 a deletion, 3 a skip and 4 a
        // soft clip.
        const uint32_t op = cigar[k] & 0xf, n = cigar[k] >> 4;
        if (indels && (op == 1 || op == 2)) {
            // The signed length is shifted by 2 and limited to the record's classes: a deletion of
            // 3 gives -1 and so class 0, a deletion of 1 class 1, an insertion of 1 class 3, and
            // an insertion of 4 gives 6, cut to class 4 when nIndel is 5. The count goes to the
            // reference position r reached so far.
            const int g = op == 1 ? (int)n : -(int)n;
            if (DepthCount* d = find(tid, r)) {
                const int cls = g + 2 < 0 ? 0 : std::min(g + 2, d->nIndel - 1);
                d->indel[cls] += 1;
            }
        }
        if (op == 0 || op == 7 || op == 8) {
            // The CIGAR may claim more letters than the read has; once q passes nLetters the
            // difference is negative and the clamp makes the block empty.
            const uint32_t bases = (uint32_t)std::clamp(nLetters - q, 0, (int)n);
            for (uint32_t i = 0; i < bases;) {
                DepthCount* d = find(tid, r + i);
                if (!d) {
                    // No record before the next interval's start.
                    auto next = boundaries.upper_bound(Boundary(tid, r + i));
                    if (next == boundaries.end() || next->first.first != tid) break;
                    // Jumps over the gap: for a block at 100 and a next interval starting at 120,
                    // i becomes 20. The new i may lie past the block, which ends the loop.
                    i = std::max(i + 1, next->first.second - r);
                    continue;
                }
                // The records of one interval lie side by side, and the lookup keeps answering from the interval
                // it found up to that interval's end: the rest of the block inside it in one run.
                const uint32_t stop =
                    (uint32_t)std::min<uint64_t>(bases, (uint64_t)lastBoundary->second.end - r);
                if (indels)
                    addDepthLetters<true>(letters + q + (int)i, stop - i, d);
                else
                    addDepthLetters<false>(letters + q + (int)i, stop - i, d);
                i = stop;
            }
            // The reference moves by the full CIGAR length even when letters ran out, so later
            // operations keep their positions.
            r += n;
        } else if (op == 2 || op == 3) {
            r += n;
        }
        // Insertions and soft clips use up letters without moving the reference. Hard clips and
        // padding move neither side.
        if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) q += (int)n;
    }
}

LocusDepthTally::LocusDepthTally(LocusDepthCount& target) : target_(target) {
    // Leaving records_ null is what sends add() to the read-by-read path.
    if ((target.train_flags & 2) || target.intervals.size() != 1) return;
    auto& [key, records] = *target.intervals.begin();
    if (records.empty() || key.tid < 0) return;
    // flush() adds the four bytes straight to base[0] to base[3] with no clamping, so a record
    // with fewer bases rules the tally out.
    for (const DepthCount& d : records)
        if (d.nBase != 4) return;
    records_ = records.data();
    tid_ = key.tid;
    start_ = key.start;
    // The end comes from the number of records, which keeps it in step with the length of words_.
    end_ = key.start + (uint32_t)records.size();
    words_.assign(records.size(), 0);
}

namespace {

// Adds letter i of the n letters to words[i]: one to the byte of its base, none for a letter other than A, C, G
// or T.
void tallyLetters(const char* letters, uint32_t n, uint32_t* words) {
    uint32_t i = 0;
#if defined(__SSE2__)
    // Sixteen letters a step: the lanes of each base letter give a mask, and the four masks, interleaved, are the
    // words' bytes (a mask lane is -1, so it is subtracted).
    const __m128i a = _mm_set1_epi8('A'), c = _mm_set1_epi8('C'), g = _mm_set1_epi8('G'), t = _mm_set1_epi8('T');
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(letters + i));
        const __m128i isA = _mm_cmpeq_epi8(b, a), isC = _mm_cmpeq_epi8(b, c);
        const __m128i isG = _mm_cmpeq_epi8(b, g), isT = _mm_cmpeq_epi8(b, t);
        // Pairing the A and C masks by bytes, G and T likewise, and then both pairs by 16-bit
        // units puts a letter's four masks side by side in one 32-bit word, with A in the lowest
        // byte as in the scalar loop.
        const __m128i acLo = _mm_unpacklo_epi8(isA, isC), acHi = _mm_unpackhi_epi8(isA, isC);
        const __m128i gtLo = _mm_unpacklo_epi8(isG, isT), gtHi = _mm_unpackhi_epi8(isG, isT);
        // Written out: a loop over an array of the four made the compiler keep them on the stack.
        __m128i* at = reinterpret_cast<__m128i*>(words + i);
        // The subtraction works byte by byte, so no borrow runs from one base's count into the
        // next.
        _mm_storeu_si128(at, _mm_sub_epi8(_mm_loadu_si128(at), _mm_unpacklo_epi16(acLo, gtLo)));
        _mm_storeu_si128(at + 1, _mm_sub_epi8(_mm_loadu_si128(at + 1), _mm_unpackhi_epi16(acLo, gtLo)));
        _mm_storeu_si128(at + 2, _mm_sub_epi8(_mm_loadu_si128(at + 2), _mm_unpacklo_epi16(acHi, gtHi)));
        _mm_storeu_si128(at + 3, _mm_sub_epi8(_mm_loadu_si128(at + 3), _mm_unpackhi_epi16(acHi, gtHi)));
    }
#endif
    // Handles the last letters short of sixteen, or all of them without SSE2. A G has code 2 and
    // adds 1 << 16, one in the third byte.
    for (; i < n; ++i) {
        const int code = kBaseCode[(uint8_t)letters[i]];
        if (code <= 3) words[i] += 1u << (8 * code);
    }
}

}  // namespace

void LocusDepthTally::add(const Read* r) {
    if (!records_) {
        target_.accum(r);
        return;
    }
    // As count() walks the CIGAR: aligned letters (no further than the read's letters) at consecutive positions,
    // deletions and skips moving on along the reference; only the part inside the interval is counted.
    const char* letters = r->len > 0 ? r->getBases() : nullptr;
    if (r->tid != tid_ || !letters) return;
    // A read touches a position at most once, so after 255 reads a byte can be full. The 256th
    // read flushes first and then counts as the first of the new batch.
    if (++pending_ > 255) {
        flush();
        pending_ = 1;
    }
    const int nLetters = r->len;
    // Signed 64-bit positions keep pos + bases from wrapping and allow comparison with both
    // interval ends.
    int64_t pos = r->pos;
    int q = 0;
    for (int k = 0; k < r->n_cigar; ++k) {
        const uint32_t op = r->cigar[k] & 0xf, n = r->cigar[k] >> 4;
        if (op == 0 || op == 7 || op == 8) {
            const int64_t bases = std::clamp(nLetters - q, 0, (int)n);
            // Cuts the block to the interval. With an interval from 1000 to 1100 and 50 letters at
            // 990, from is 1000 and to is 1040, so 40 letters are tallied starting at letter 10 of
            // the block and at word 0.
            const int64_t from = std::max<int64_t>(pos, start_), to = std::min<int64_t>(pos + bases, end_);
            if (from < to)
                tallyLetters(letters + q + (from - pos), (uint32_t)(to - from), words_.data() + (from - start_));
            pos += n;
        } else if (op == 2 || op == 3) {
            pos += n;
        }
        if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) q += (int)n;
    }
}

void LocusDepthTally::flush() {
    // Makes repeated calls harmless. The destructor also flushes, so the target container has to
    // outlive the tally.
    if (!records_ || pending_ == 0) return;
    pending_ = 0;
    uint32_t* const words = words_.data();
    for (size_t p = 0; p < words_.size(); ++p) {
        const uint32_t w = words[p];
        if (!w) continue;
        int32_t* base = records_[p].base;
        base[0] += (int32_t)(w & 0xff);
        base[1] += (int32_t)(w >> 8 & 0xff);
        base[2] += (int32_t)(w >> 16 & 0xff);
        base[3] += (int32_t)(w >> 24);
        // The word is zeroed once added, so the next flush adds just what came after this one.
        words[p] = 0;
    }
}

void LocusDepthCount::addLoci(const std::vector<bool>& selected, LocusAlleleCount& target) const {
    std::vector<TidInterval> list;
    for (const auto& kv : intervals) list.push_back(TidInterval{kv.first.tid, kv.first.start, kv.first.end});
    // Merging default records creates the missing intervals and adds zeros to those present.
    // Target records in these intervals must not have their histograms sized yet, or the merge
    // raises the size assertion.
    target += LocusAlleleCount(list);
    // Runs on across interval borders and advances for unselected positions too, so it matches the
    // flags' key order.
    size_t bit = 0;
    for (const auto& kv : intervals) {
        std::vector<AlleleCount>& records = target.intervals[kv.first];
        for (size_t i = 0; i < kv.second.size(); ++i, ++bit) {
            if (bit >= selected.size() || !selected[bit] || i >= records.size()) continue;
            AlleleCount& a = records[i];
            // The majors become the reference against which family members are compared.
            // Unselected positions of a new interval keep refIndex -1 and empty histograms.
            a.base.refIndex = kv.second[i].majorBase();
            a.base.hist.assign(kAlleleHistCells, {0, 0});
            a.indel.refIndex = kv.second[i].majorIndel();
            a.indel.hist.assign(kAlleleHistCells, 0);
        }
    }
}

// ---- allele counts --------------------------------------------------------------------------------------------

void DuplexCount::clear() {
    for (int64_t& c : counters) c = 0;
    strandSplit = 0;
    // Swapping with an empty temporary also releases the memory, which clear() on the vector would
    // keep.
    std::vector<std::vector<bq_t>>().swap(vbqBase);
    std::vector<std::vector<bq_t>>().swap(vbqIndel);
}

LocusAlleleCount::LocusAlleleCount(const LocusAlleleCount& o) : LocusStatWithIterval<AlleleCount>(o) {
    // The new object's counters start at zero, so adding amounts to copying them.
    duplex.addCounters(o.duplex);
}

void LocusAlleleCount::clear() {
    LocusStatWithIterval<AlleleCount>::clear();
    duplex.clear();
}

void LocusAlleleCount::merge(const LocusAlleleCount& src) {
    // operator+= covers the records alone, so the duplex counters need their own step.
    duplex.addCounters(src.duplex);
    *this += src;
}

void mergeAlleleCounts(LocusAlleleCount& target, const LocusAlleleCount& source) { target += source; }

void LocusAlleleCount::dump(FILE* out, const ReadFileHeader* header) const {
    for (const auto& kv : intervals) {
        const char* name = header ? header->contigName(kv.first.tid) : nullptr;
        for (size_t i = 0; i < kv.second.size(); ++i) {
            const AlleleCount& a = kv.second[i];
            // Positions are stored from 0 and printed from 1.
            const unsigned pos = kv.first.start + (unsigned)i + 1;
            if (name)
                fprintf(out, "%s:%u\t", name, pos);
            else
                fprintf(out, "%d:%u\t", kv.first.tid, pos);
            const BaseAlleleCount& b = a.base;
            if (b.depth == 0) {
                fprintf(out, "-");
            } else {
                // Qualities are summed doubled, hence the 0.5. A depth of 10 with qualSum 600
                // means a mean quality of 30 and prints 0.001.
                fprintf(out, " depth %d seq_error %f", b.depth, std::pow(10.0, -(0.5 * b.qualSum / b.depth) / 10));
                for (int N = 2; N <= 8; ++N) {
                    const int fc = b.familyCount[N - 1];
                    // A position that is not a locus has no histogram, so this test must come
                    // before any cell is read. The placeholders keep the number of fields the
                    // same.
                    if (b.hist.empty() || fc == 0) {
                        fprintf(out, " N%d %d", N, 0);
                        for (int j = 0; j <= N; ++j) fprintf(out, " A%dB%d - -", N - j, j);
                        continue;
                    }
                    fprintf(out, " N%d %d", N, fc);
                    for (int j = 0; j <= N; ++j) {
                        // Row N starts at familyRow(N): for N = 3 that is 1 * 6 / 2 + 1 = 4, so
                        // cells 4 to 7 hold 0 to 3 members off the major allele.
                        const auto& cell = b.hist[(size_t)(familyRow(N) + j)];
                        const double err =
                            cell.first <= 0 ? 1.0 : std::pow(10.0, -(0.5 * cell.second / cell.first / N) / 10);
                        // Prints the pattern's share of the families of size N, then the mean
                        // error per member: 2 families of 3 with a quality sum of 360 give quality
                        // 30, so 0.001.
                        fprintf(out, " A%dB%d %f %f", N - j, j, (double)cell.first / fc, err);
                    }
                }
            }
            const IndelAlleleCount& d = a.indel;
            if (d.depth == 0) {
                fprintf(out, "-");
            } else {
                fprintf(out, " depth %d ", d.depth);
                for (int N = 2; N <= 8; ++N) {
                    const int fc = d.familyCount[N - 1];
                    if (d.hist.empty() || fc == 0) {
                        fprintf(out, " N%d %d", N, 0);
                        for (int j = 0; j <= N; ++j) fprintf(out, " A%dB%d -", N - j, j);
                        continue;
                    }
                    fprintf(out, " N%d %d", N, fc);
                    for (int j = 0; j <= N; ++j)
                        fprintf(out, " A%dB%d %f", N - j, j, (double)d.hist[(size_t)(familyRow(N) + j)] / fc);
                }
            }
            fprintf(out, "\n");
        }
    }
}

}  // namespace UMI_MODEL
