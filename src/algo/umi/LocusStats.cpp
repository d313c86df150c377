#include "algo/umi/LocusStats.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

namespace {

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
    for (int i = 0; i < nBase && i < 4; ++i) base[i] = 0;
    for (int i = 0; i < nIndel && i < 5; ++i) indel[i] = 0;
}

DepthCount& DepthCount::operator+=(const DepthCount& o) {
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

void BaseAlleleCount::clear() {
    for (int i = 0; i < 8; ++i) familyCount[i] = familyQualSum[i] = 0;
    depth = qualSum = 0;
    for (auto& h : hist) h = {0, 0};
}

BaseAlleleCount& BaseAlleleCount::operator+=(const BaseAlleleCount& a) {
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
        Records& v = intervals[IntervalKey{t.tid, t.start, t.end}];
        v.resize(t.end > t.start ? t.end - t.start : 0);
    }
    rebuildIndex();
}

template <class T>
void LocusStatWithIterval<T>::rebuildIndex() {
    boundaries.clear();
    for (auto& kv : intervals) {
        if (kv.second.empty()) continue;
        // Of two intervals with one start the later key (the longer one) answers.
        boundaries[Boundary(kv.first.tid, kv.first.start)] = Span{&kv.second, kv.first.end};
    }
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
    if (lastBoundary != boundaries.end() && lastBoundary->first.first == tid && lastBoundary->first.second <= pos &&
        pos < lastBoundary->second.end)
        return &(*lastBoundary->second.records)[pos - lastBoundary->first.second];
    auto it = boundaries.upper_bound(Boundary(tid, pos));
    if (it == boundaries.begin()) {
        lastBoundary = boundaries.end();
        return nullptr;
    }
    --it;
    if (it->first.first != tid || pos >= it->second.end) {
        lastBoundary = boundaries.end();
        return nullptr;
    }
    lastBoundary = it;
    return &(*it->second.records)[pos - it->first.second];
}

template <class T>
LocusStatWithIterval<T>& LocusStatWithIterval<T>::operator+=(const LocusStatWithIterval& src) {
    for (const auto& kv : src.intervals) {
        Records& dst = intervals[kv.first];
        if (dst.empty()) {
            dst = kv.second;
            if (dst.empty()) continue;
            // A new interval enters the index as building would put it.
            Span& span = boundaries[Boundary(kv.first.tid, kv.first.start)];
            if (!span.records || span.end <= kv.first.end) span = Span{&dst, kv.first.end};
            lastBoundary = boundaries.end();
            continue;
        }
        if (kv.second.size() != dst.size()) assertionFailed("src.size() == dst.size()");
        for (size_t i = 0; i < dst.size(); ++i) dst[i] += kv.second[i];
    }
    return *this;
}

template class LocusStatWithIterval<DepthCount>;
template class LocusStatWithIterval<AlleleCount>;

// ---- depth counting -------------------------------------------------------------------------------------------

void LocusDepthCount::visit(const bam1_t* b) {
    const int n = b->core.l_qseq;
    if ((int)bases.size() < n) bases.resize((size_t)n);
    if (n > 0) bam_seq_decode(n, bam_get_seq(b), bases.data(), 0);
    count(b->core.tid, (uint32_t)b->core.pos, bam_get_cigar(b), (int)b->core.n_cigar, bases.data(), n);
}

void LocusDepthCount::visit(const Read* r) {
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
        narrow |= (d[k].nBase < 4) | (Indels & (d[k].nIndel < 3));
    }
    if (!narrow) return;
    for (uint32_t k = 0; k < n; ++k) {
        const int code = kBaseCode[(uint8_t)letters[k]];
        if (code > 3) continue;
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
    const bool indels = (train_flags & 2) != 0;
    uint32_t r = pos;
    int q = 0;
    for (int k = 0; k < nCigar; ++k) {
        const uint32_t op = cigar[k] & 0xf, n = cigar[k] >> 4;
        if (indels && (op == 1 || op == 2)) {
            const int g = op == 1 ? (int)n : -(int)n;
            if (DepthCount* d = find(tid, r)) {
                const int cls = g + 2 < 0 ? 0 : std::min(g + 2, d->nIndel - 1);
                d->indel[cls] += 1;
            }
        }
        if (op == 0 || op == 7 || op == 8) {
            const uint32_t bases = (uint32_t)std::clamp(nLetters - q, 0, (int)n);
            for (uint32_t i = 0; i < bases;) {
                DepthCount* d = find(tid, r + i);
                if (!d) {
                    // No record before the next interval's start.
                    auto next = boundaries.upper_bound(Boundary(tid, r + i));
                    if (next == boundaries.end() || next->first.first != tid) break;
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
            r += n;
        } else if (op == 2 || op == 3) {
            r += n;
        }
        if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) q += (int)n;
    }
}

void LocusDepthCount::addLoci(const std::vector<bool>& selected, LocusAlleleCount& target) const {
    std::vector<TidInterval> list;
    for (const auto& kv : intervals) list.push_back(TidInterval{kv.first.tid, kv.first.start, kv.first.end});
    target += LocusAlleleCount(list);
    size_t bit = 0;
    for (const auto& kv : intervals) {
        std::vector<AlleleCount>& records = target.intervals[kv.first];
        for (size_t i = 0; i < kv.second.size(); ++i, ++bit) {
            if (bit >= selected.size() || !selected[bit] || i >= records.size()) continue;
            AlleleCount& a = records[i];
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
    std::vector<std::vector<bq_t>>().swap(vbqBase);
    std::vector<std::vector<bq_t>>().swap(vbqIndel);
}

LocusAlleleCount::LocusAlleleCount(const LocusAlleleCount& o) : LocusStatWithIterval<AlleleCount>(o) {
    duplex.addCounters(o.duplex);
}

void LocusAlleleCount::clear() {
    LocusStatWithIterval<AlleleCount>::clear();
    duplex.clear();
}

void LocusAlleleCount::merge(const LocusAlleleCount& src) {
    duplex.addCounters(src.duplex);
    *this += src;
}

void mergeAlleleCounts(LocusAlleleCount& target, const LocusAlleleCount& source) { target += source; }

void LocusAlleleCount::dump(FILE* out, const ReadFileHeader* header) const {
    for (const auto& kv : intervals) {
        const char* name = header ? header->contigName(kv.first.tid) : nullptr;
        for (size_t i = 0; i < kv.second.size(); ++i) {
            const AlleleCount& a = kv.second[i];
            const unsigned pos = kv.first.start + (unsigned)i + 1;
            if (name)
                fprintf(out, "%s:%u\t", name, pos);
            else
                fprintf(out, "%d:%u\t", kv.first.tid, pos);
            const BaseAlleleCount& b = a.base;
            if (b.depth == 0) {
                fprintf(out, "-");
            } else {
                fprintf(out, " depth %d seq_error %f", b.depth, std::pow(10.0, -(0.5 * b.qualSum / b.depth) / 10));
                for (int N = 2; N <= 8; ++N) {
                    const int fc = b.familyCount[N - 1];
                    if (b.hist.empty() || fc == 0) {
                        fprintf(out, " N%d %d", N, 0);
                        for (int j = 0; j <= N; ++j) fprintf(out, " A%dB%d - -", N - j, j);
                        continue;
                    }
                    fprintf(out, " N%d %d", N, fc);
                    for (int j = 0; j <= N; ++j) {
                        const auto& cell = b.hist[(size_t)(familyRow(N) + j)];
                        const double err =
                            cell.first <= 0 ? 1.0 : std::pow(10.0, -(0.5 * cell.second / cell.first / N) / 10);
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
