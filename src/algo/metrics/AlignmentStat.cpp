/*
 * Gathers alignment counts read by read and turns them into one row of totals and rates.
 * handleRead and merge only add to counters and two growing tables; finalize derives the rates
 * from them, so it must run after the last read or merge and before row is formatted. Bases are
 * compared eight at a time with byte masks. The metrics point to the adapter k-mers and settings
 * held by their builder, which must therefore outlive them. AlignmentStat parses the options and
 * connects the builder to the output.
 */
#include "algo/metrics/AlignmentStat.h"

#include <getopt.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <set>

#include "algo/OptionTable.h"
#include "base/ByteWords.h"
#include "base/Exception.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

const int kKmer = 16;

const Option kOptions[] = {
    {"adapter_seq", 1, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

inline bool noCall(char b) { return b == '.' || b == 'n' || b == 'N'; }

// The tables of two metrics may differ in length; entries that the shorter one lacks count as 0.
void addCounts(std::vector<long>& into, const std::vector<long>& from) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) into[i] += from[i];
}

// The first XN, SA and MQ fields of a record (pointing at their type bytes, as bam_aux_find does), found in one
// walk over the aux data.
struct AuxTags {
    const uint8_t* xn = nullptr;
    const uint8_t* sa = nullptr;
    const uint8_t* mq = nullptr;
};

AuxTags findTags(const bam1_t* b) {
    AuxTags t;
    // Without aux data all three pointers stay null, which handleRead takes as absent tags.
    if (b->l_aux <= 0 || !b->data) return t;
    const uint8_t* p = bam_get_aux(b);
    const uint8_t* end = b->data + b->data_len;
    if (p + b->l_aux != end) {
        // Malformed: bam_aux_find reports it.
        t.xn = bam_aux_find(b, "XN");
        return t;
    }
    while (p < end) {
        const long n = bam_aux_field_size(p, end);
        // A field whose size can't be determined ends the walk, as there is no way to find the
        // next one; sa and mq keep what was found before it.
        if (n < 0) {
            t.xn = bam_aux_find(b, "XN");
            return t;
        }
        const uint8_t c0 = p[0], c1 = p[1];
        if (c0 == 'X' && c1 == 'N') {
            // The null test keeps the first of repeated tags; + 2 steps over the two tag letters
            // to the type byte.
            if (!t.xn) t.xn = p + 2;
        } else if (c0 == 'S' && c1 == 'A') {
            if (!t.sa) t.sa = p + 2;
        } else if (c0 == 'M' && c1 == 'Q') {
            if (!t.mq) t.mq = p + 2;
        }
        p += n;
    }
    return t;
}

using bytewords::load8;

// The top bit of every byte of w that is a no-call ('.', 'n' or 'N').
inline uint64_t noCallBytes(uint64_t w) {
    return bytewords::bytesEqual(w, '.') | bytewords::bytesEqual(w, 'n') | bytewords::bytesEqual(w, 'N');
}

// Whether some byte of w is a no-call.
inline bool noCallByte(uint64_t w) { return noCallBytes(w) != 0; }

// w with the bytes 'a' to 'z' made upper case.
inline uint64_t upperBytes(uint64_t w) {
    // Marks the top bit of each byte from 'a' to 'z'. Shifted down by 7 the mark is 1, and times
    // 0x20 it is the distance between the cases: 0x61 becomes 0x41. A marked byte is at least
    // 0x61, so the subtraction never borrows from its neighbour.
    const uint64_t lower = bytewords::bytesAtLeast(w, 'a') & ~bytewords::bytesAtLeast(w, 'z' + 1);
    return w - (lower >> 7) * 0x20;
}

char complement(char c) {
    switch (c) {
        case 'A': return 'T';
        case 'C': return 'G';
        case 'G': return 'C';
        case 'T': return 'A';
        // Everything but the four upper case letters becomes 'N', 'N' itself included.
        default: return 'N';
    }
}

// Whether the first kmer.size() bases equal the k-mer at all but at most one position.
bool nearMatch(const char* bases, const std::string& kmer) {
    // Reads kmer.size() bases without a length check, so the caller must make sure that they
    // exist. An 'N' in the k-mer equals only an 'N' in the read and otherwise uses up the one
    // allowed difference.
    int diff = 0;
    for (size_t i = 0; i < kmer.size(); ++i)
        if (bases[i] != kmer[i] && ++diff > 1) return false;
    return true;
}

std::vector<std::string> splitAdapters(const char* text) {
    std::vector<std::string> out;
    // Empty text gives no adapters at all, while an empty piece between two commas is kept as an
    // empty string, which adapterKmers later drops as too short.
    if (!*text) return out;
    const char* p = text;
    for (;;) {
        const char* comma = strchr(p, ',');
        if (!comma) {
            out.emplace_back(p);
            return out;
        }
        out.emplace_back(p, comma);
        p = comma + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// AlignmentSummaryMetric

static_assert(std::endian::native == std::endian::little, "the byte masks number bytes from the low end");

void AlignmentSummaryMetric::countNoCalls(const char* bases, int len, bool forward) {
    // Bases of a reverse-strand read are stored in the opposite order to sequencing: with 100
    // bases, offset 0 is cycle 100 and offset 99 is cycle 1.
    for (int i = 0; i < len; ++i)
        if (noCall(bases[i])) countNoCall(forward ? i + 1 : len - i);
}

void AlignmentSummaryMetric::handleRead(const BAMRead* bread, const std::string& reference, Locus referenceStart) {
    const Read* read = bread;
    const uint16_t flag = read->flag;
    // Secondary and supplementary records repeat a read that has its own primary record; counting
    // them would count the read twice.
    if (flag & (0x100 | 0x800)) return;
    const int len = read->len;
    const bool forward = !(flag & 0x10);
    const int mapq = read->mapq;
    ++TOTAL_READS;
    totalReadLength += len;
    // countNoCall indexes without a check, so the table must reach index len before any of the
    // paths below uses it.
    if (noCallsByCycle.size() <= (size_t)len) noCallsByCycle.resize((size_t)len + 1, 0);
    // A read failing the quality checks enters the totals and the cycle table, but none of the PF
    // counters.
    if (flag & 0x200) {
        countNoCalls(bread->getBases(), len, forward);
        return;
    }
    ++PF_READS;
    const AuxTags tags = findTags(&bread->bam);
    if (tags.xn && bam_aux_int(tags.xn) == 1) ++PF_NOISE_READS;
    if (flag & 0x4) {
        const char* bases = bread->getBases();
        // The length test also guarantees nearMatch its 16 bases. The loop stops at the first hit,
        // so a read counts once however many k-mers it resembles.
        if (len > kKmer && params && params->adapterKmers)
            for (const std::string& kmer : *params->adapterKmers)
                if (nearMatch(bases, kmer)) {
                    ++adapterReads;
                    break;
                }
        countNoCalls(bases, len, forward);
        return;
    }
    ++PF_READS_ALIGNED;
    if (forward) ++forwardAlignedReads;
    const bool hasSA = tags.sa != nullptr;
    // Paired with a mapped mate: the pair geometry can be judged. Other reads can be found
    // chimeric only through an SA tag, in the branch below.
    if ((flag & 0x1) && !(flag & 0x8)) {
        ++READS_ALIGNED_IN_PAIRS;
        const uint8_t* mq = tags.mq;
        // When the MQ tag is present, both the read and its mate need a mapping quality of 20;
        // without it the read is a candidate whatever its own quality.
        if (!(mq && (mapq < 20 || bam_aux_int(mq) < 20))) {
            ++chimeraCandidates;
            const int maxInsert = params ? params->maxInsertSize : 100000;
            // Chimeric at once when the insert is too large, the mates lie on different references
            // or on the same strand, or the read has a split alignment.
            bool chimeric = std::abs((long)read->isize) > maxInsert || read->tid != read->mtid ||
                            bool(flag & 0x10) == bool(flag & 0x20) || hasSA;
            // What is left are mates on opposite strands of one reference, which must face each
            // other. A forward read at 1000 with isize -200 gives 800 and is chimeric, with isize
            // 300 it gives 1300 and is not. A reverse read is chimeric when it ends at or before
            // its mate's start.
            if (!chimeric) {
                if (forward)
                    chimeric = (uint32_t)(read->pos + (uint32_t)read->isize) <= read->pos;
                else
                    chimeric = read->end <= read->mpos;
            }
            if (chimeric) ++chimericReads;
        }
    } else if (mapq >= 20) {
        ++chimeraCandidates;
        if (hasSA) ++chimericReads;
    }

    const bool hq = mapq >= 20;
    if (hq) ++PF_HQ_ALIGNED_READS;
    long m = 0;
    const char* bases = bread->getBases();
    const uint8_t* quals = bread->getQuals();
    const Locus refEnd = referenceStart + (Locus)reference.size();
    // Clips the comparison to the reference at hand, so that rb below never runs past its end. A
    // read starting before referenceStart or at or after its end adds no bases, yet still enters
    // the histogram and the indel count.
    const Locus wend = std::min(read->end, refEnd);
    if (read->pos < wend && read->pos >= referenceStart) {
        ReadBlock blk;
        read->initBlocks(blk, read->pos, wend, BLOCK_MATCH);
        while (read->nextBlock(blk)) {
            const int qs = blk.qstart;
            const long n = (long)(blk.rend - blk.rstart);
            const uint8_t* qq = quals + qs;
            long q20 = 0, k = 0;
            // Each byte of at least 20 leaves one top bit to count; the loop after it takes the up
            // to 7 qualities that don't fill a word.
            for (; k + 8 <= n; k += 8) q20 += bytewords::countTopBits(bytewords::bytesAtLeast(load8(qq + k), 20));
            for (; k < n; ++k) q20 += qq[k] >= 20;
            PF_ALIGNED_BASES += n;
            if (hq) {
                PF_HQ_ALIGNED_BASES += n;
                PF_HQ_ALIGNED_Q20_BASES += q20;
            }
            // Every aligned base counts in the rates but a conversion.
            long rateBases = n;
            const char* rb = reference.data() + (blk.rstart - referenceStart);
            const char* qb = bases + qs;
            // Eight bases at a time. A word equal to the reference without no-calls adds nothing; otherwise the
            // byte masks sort its bases out: equal (case aside), a conversion, or a mismatch. Mismatches and
            // equal no-calls count at their cycles. The last word is padded with zeros on both sides, which
            // compare equal.
            for (k = 0; k < n; k += 8) {
                uint64_t w = 0, r = 0;
                const bool full = k + 8 <= n;
                if (full) {
                    w = load8(qb + k);
                    r = load8(rb + k);
                    // The no-call test is needed even for equal words, because an 'N' facing an
                    // 'N' still counts at its cycle.
                    if (w == r && !noCallByte(w)) continue;
                } else {
                    memcpy(&w, qb + k, (size_t)(n - k));
                    memcpy(&r, rb + k, (size_t)(n - k));
                }
                // Read ACTN against reference ACCN on the forward strand: A, C and N are equal, T
                // over C is a conversion. That gives no mismatch, takes one base off rateBases and
                // leaves only the N to be counted at its cycle.
                const uint64_t upperRead = upperBytes(w);
                const uint64_t equal = bytewords::zeroBytes(upperRead ^ upperBytes(r));
                const uint64_t conversion =
                    forward ? bytewords::bytesEqual(r, 'C') & bytewords::bytesEqual(upperRead, 'T') & ~equal : 0;
                // The three masks never overlap, so each base of the word is either equal, a
                // conversion or a mismatch.
                const uint64_t mismatch = bytewords::kHighBits & ~equal & ~conversion;
                const int mismatches = bytewords::countTopBits(mismatch);
                mismatchCount += mismatches;
                if (hq) m += mismatches;
                rateBases -= bytewords::countTopBits(conversion);  // neither a mismatch nor a base of the rates
                // A no-call that differs from the reference is in the mismatch mask already; the
                // second term adds those that equal it.
                const uint64_t counted = mismatch | (equal & noCallBytes(w));
                if (!counted) continue;
                const int i0 = qs + (int)k;  // read offset of the word's first base
                if (full) {
                    // All eight cycles lie inside the read: add each byte's 0 or 1 without branching.
                    long* at = noCallsByCycle.data() + (forward ? i0 + 1 : len - i0);
                    // A reverse read of 100 bases with i0 = 8 starts at cycle 92 and steps down to
                    // 85.
                    const ptrdiff_t stride = forward ? 1 : -1;
                    for (int j = 0; j < 8; ++j) at[stride * j] += (long)((counted >> (8 * j + 7)) & 1);
                } else {
                    // Only the real bases of a short last word may touch the table. Padding bytes
                    // are equal and no no-calls, so they set no bit here. Each round takes the
                    // lowest set bit and clears it: the top bit of byte 2 is bit 23, and 23 >> 3
                    // is 2.
                    for (uint64_t c = counted; c; c &= c - 1) {
                        const int i = i0 + (std::countr_zero(c) >> 3);
                        countNoCall(forward ? i + 1 : len - i);
                    }
                }
            }
            // The rate denominators leave conversions out, while PF_ALIGNED_BASES above includes
            // them.
            mismatchRateBases += rateBases;
            if (hq) hqErrorRateBases += rateBases;
        }
    }
    // Each aligned read adds one entry. m grows only at a mapping quality of 20 or more, so other
    // reads enter under 0.
    if ((size_t)m >= mismatchHistogram.size()) mismatchHistogram.resize((size_t)m + 1, 0);
    ++mismatchHistogram[(size_t)m];
    for (int k = 0; k < read->n_cigar; ++k) {
        const uint32_t op = cigar_op(read->cigar[k]);
        // Operations 1 and 2 are insertion and deletion. Each run counts once whatever its length:
        // 5M2I3M1D adds 2.
        if (op == 1 || op == 2) ++indelCount;
    }
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
    // A metric of another class throws std::bad_cast here, before any counter has changed.
    const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
    adapterReads += o.adapterReads;
    forwardAlignedReads += o.forwardAlignedReads;
    chimeraCandidates += o.chimeraCandidates;
    chimericReads += o.chimericReads;
    totalReadLength += o.totalReadLength;
    indelCount += o.indelCount;
    mismatchCount += o.mismatchCount;
    mismatchRateBases += o.mismatchRateBases;
    hqErrorRateBases += o.hqErrorRateBases;
    addCounts(noCallsByCycle, o.noCallsByCycle);
    addCounts(mismatchHistogram, o.mismatchHistogram);
    // Only counts are summed. Rates can't be added, so finalize has to compute them from the
    // merged counts.
    TOTAL_READS += o.TOTAL_READS;
    PF_READS += o.PF_READS;
    PF_NOISE_READS += o.PF_NOISE_READS;
    PF_READS_ALIGNED += o.PF_READS_ALIGNED;
    PF_ALIGNED_BASES += o.PF_ALIGNED_BASES;
    PF_HQ_ALIGNED_READS += o.PF_HQ_ALIGNED_READS;
    PF_HQ_ALIGNED_BASES += o.PF_HQ_ALIGNED_BASES;
    PF_HQ_ALIGNED_Q20_BASES += o.PF_HQ_ALIGNED_Q20_BASES;
    READS_ALIGNED_IN_PAIRS += o.READS_ALIGNED_IN_PAIRS;
}

void AlignmentSummaryMetric::reset() {
    // The tables keep their storage: a scratch metric is reset for every read.
    std::vector<long> noCalls = std::move(noCallsByCycle), histogram = std::move(mismatchHistogram);
    *this = AlignmentSummaryMetric(params);
    // Clearing keeps the capacity, so handleRead can grow the tables again without allocating.
    // They had to be moved out first, as the assignment would have replaced their storage.
    noCalls.clear();
    histogram.clear();
    noCallsByCycle = std::move(noCalls);
    mismatchHistogram = std::move(histogram);
}

void AlignmentSummaryMetric::finalize() {
    // Without reads the rates keep their initial 0, and the divisions by total are avoided.
    if (TOTAL_READS == 0) return;
    const double total = double(TOTAL_READS);
    PCT_PF_READS = PF_READS / total;
    PCT_ADAPTER = PF_READS > 0 ? double(adapterReads) / PF_READS : 0;
    MEAN_READ_LENGTH = totalReadLength / total;
    BAD_CYCLES = 0;
    // Index 0 is no cycle. Since the table holds mismatches as well as no-calls, both make a cycle
    // bad: 80 of 100 reads are enough. The share is taken of all reads, even those too short to
    // reach the cycle.
    for (size_t cycle = 1; cycle < noCallsByCycle.size(); ++cycle)
        if (noCallsByCycle[cycle] > 0 && noCallsByCycle[cycle] / total >= 0.8) ++BAD_CYCLES;
    if (PF_READS > 0) PCT_PF_READS_ALIGNED = double(PF_READS_ALIGNED) / PF_READS;
    if (PF_READS_ALIGNED > 0) {
        PCT_READS_ALIGNED_IN_PAIRS = double(READS_ALIGNED_IN_PAIRS) / PF_READS_ALIGNED;
        STRAND_BALANCE = double(forwardAlignedReads) / PF_READS_ALIGNED;
    }
    if (chimeraCandidates > 0) PCT_CHIMERAS = double(chimericReads) / chimeraCandidates;
    if (mismatchRateBases > 0) PF_MISMATCH_RATE = double(mismatchCount) / mismatchRateBases;
    PF_HQ_MEDIAN_MISMATCHES = 0;
    long n = 0;
    for (long count : mismatchHistogram) n += count;
    if (n == 1) {
        for (size_t key = 0; key < mismatchHistogram.size(); ++key)
            if (mismatchHistogram[key] > 0) PF_HQ_MEDIAN_MISMATCHES = double(key);
    } else if (n > 1) {
        // The two middle ranks, counted from 1: both are 3 for n = 5, and 2 and 3 for n = 4. With
        // two reads at 0 mismatches, one at 1 and one at 3, the running count reaches 2 at key 0
        // and 3 at key 1, so the median is 0.5.
        const long lowRank = (n + 1) / 2, highRank = n / 2 + 1;
        long running = 0, low = 0, high = 0;
        bool haveLow = false;
        for (size_t key = 0; key < mismatchHistogram.size(); ++key) {
            running += mismatchHistogram[key];
            // haveLow keeps the first key that reaches the rank; later keys satisfy the test too
            // and would overwrite it.
            if (!haveLow && running >= lowRank) {
                low = (long)key;
                haveLow = true;
            }
            if (running >= highRank) {
                high = (long)key;
                break;
            }
        }
        PF_HQ_MEDIAN_MISMATCHES = (double(low) + double(high)) / 2;
    }
    // Key times reads, summed over the histogram, restores the total of high-quality mismatches,
    // which has no counter of its own.
    if (hqErrorRateBases > 0) {
        double sum = 0;
        for (size_t key = 0; key < mismatchHistogram.size(); ++key)
            sum += double(key) * double(mismatchHistogram[key]);
        PF_HQ_ERROR_RATE = sum / hqErrorRateBases;
    }
    if (PF_ALIGNED_BASES > 0) PF_INDEL_RATE = double(indelCount) / PF_ALIGNED_BASES;
}

void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) const {
    // The order of these names must match the order in which row prints the values; nothing checks
    // it.
    titles.assign(1,
                  "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
                  "PF_ALIGNED_BASES\t"
                  "PF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\t"
                  "PF_MISMATCH_RATE\t"
                  "PF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\t"
                  "PCT_READS_ALIGNED_IN_PAIRS\t"
                  "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER");
}

std::string AlignmentSummaryMetric::row() const {
    char buf[1024];
    std::string out;
    // The row is built in four pieces that share buf. All but the last end in a tab, so that the
    // next piece continues the same line.
    snprintf(buf, sizeof buf, "%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", TOTAL_READS, PF_READS, PCT_PF_READS,
             PF_NOISE_READS, PF_READS_ALIGNED, PCT_PF_READS_ALIGNED, PF_ALIGNED_BASES);
    out += buf;
    snprintf(buf, sizeof buf, "%ld\t%ld\t%ld\t%lf\t%lf\t", PF_HQ_ALIGNED_READS, PF_HQ_ALIGNED_BASES,
             PF_HQ_ALIGNED_Q20_BASES, PF_HQ_MEDIAN_MISMATCHES, PF_MISMATCH_RATE);
    out += buf;
    snprintf(buf, sizeof buf, "%lf\t%lf\t%lf\t%ld\t%lf\t", PF_HQ_ERROR_RATE, PF_INDEL_RATE, MEAN_READ_LENGTH,
             READS_ALIGNED_IN_PAIRS, PCT_READS_ALIGNED_IN_PAIRS);
    out += buf;
    snprintf(buf, sizeof buf, "%ld\t%lf\t%lf\t%lf", BAD_CYCLES, STRAND_BALANCE, PCT_CHIMERAS, PCT_ADAPTER);
    out += buf;
    return out;
}

void AlignmentSummaryMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
    lines.assign(1, std::vector<std::string>{row()});
}

size_t AlignmentSummaryMetric::memoryEstimate() const {
    // Counts capacity and not size, because reset keeps the storage of the tables.
    return sizeof(*this) + sizeof(long) * (noCallsByCycle.capacity() + mismatchHistogram.capacity());
}

// ---------------------------------------------------------------------------------------------------------------
// Builders

AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters,
                                                             int maxInsertSize)
    : kmers(adapterKmers(adapters)) {
    // Points into this very object. A copied builder would still point to the k-mers of the one it
    // came from, which is why copying is deleted.
    params.adapterKmers = &kmers;
    params.maxInsertSize = maxInsertSize;
}

std::vector<std::string> AlignmentSummaryMetricBuilder::adapterKmers(const std::vector<std::string>& adapters) {
    // The set drops repeated windows, such as those of an adapter listed twice, and gives the
    // result a sorted order.
    std::set<std::string> set;
    for (const std::string& a : adapters) {
        if (a.size() < (size_t)kKmer) continue;
        // An adapter of 20 bases gives the 5 windows starting at 0 to 4.
        for (size_t s = 0; s + kKmer <= a.size(); ++s) {
            std::string w = a.substr(s, kKmer);
            // nearMatch allows one difference, so a window with two 'N' could match only a read
            // that has an 'N' itself.
            if (std::count(w.begin(), w.end(), 'N') > 1) continue;
            // The reverse complement must be made before w is moved into the set.
            std::string rc(w.rbegin(), w.rend());
            for (char& c : rc) c = complement(c);
            set.insert(std::move(w));
            set.insert(std::move(rc));
        }
    }
    return std::vector<std::string>(set.begin(), set.end());
}

ReadMetrics* MultiCategroyAlignmentSummaryMetricBuilder::create() {
    std::vector<ReadMetrics*> categories;
    // All five metrics come from the one builder and so share its k-mers and settings.
    for (int i = 0; i < 4; ++i) categories.push_back(builder.create());
    return new MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>(std::move(categories),
                                                                                              builder.create());
}

// ---------------------------------------------------------------------------------------------------------------
// AlignmentStat

std::vector<std::string> AlignmentStat::defaultAdapters() {
    const char* illumina = "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT";
    // The repeated sequence costs nothing in matching, since adapterKmers keeps each window once.
    return {illumina,
            "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
            illumina,
            "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
            illumina,
            "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG"};
}

AlignmentStat::AlignmentStat(const AlgoContext& ctx, int argc, char** argv)
    : ReadMetricsAlgo(ctx, argc > 0 && argv[0] ? argv[0] : "") {
    // After the usage text the object stays without output file and metrics.
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s [algo_options] aln_metrics.txt\n\n", kOptions)) return;
    const std::string commandLine = commandLineLine(argc, argv, "''");
    std::vector<std::string> adapters = defaultAdapters();
    OptionTable table(kOptions);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": invalid option " + char(c));
        // The option replaces the default list instead of adding to it, and the last one given
        // wins.
        adapters = splitAdapters(optarg ? optarg : "");
    }
    // optind is where option parsing stopped, so the output can be opened only after the loop.
    openOutput(argc, argv, optind, commandLine);
    addMetric(new MultiCategroyAlignmentSummaryMetricBuilder(adapters, 100000));
}

static TemplateAlgoBuilder<AlignmentStat> alignmentStatBuilder("AlignmentStat", "Metrics");
