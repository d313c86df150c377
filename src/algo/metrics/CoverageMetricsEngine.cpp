/*
 * Counts depth for one piece and packs it into a Result. init() clears the state and opens the
 * temporary file, exec() handles one step of positions, and done() hands everything over and
 * leaves the engine empty. Within a step, reads are fetched and walked block by block into
 * counts_, one row per read group and one column per position; evaluate() then sums the rows into
 * samples, updates the histograms and writes the line. exec() must set the step's start, length
 * and zeroed counts before any counting, because the counting methods index by them.
 */
#include "algo/metrics/CoverageMetricsEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <unistd.h>

#include "base/Exception.h"
#include "base/Logger.h"
#include "base/Timer.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadCache.h"

namespace {

Logger logger("CoverageMetrics");

// Column of a base letter among A, C, G, T, N, D (0 to 5); any other byte counts as N.
struct BaseLetterIndex {
    uint8_t index[256];
    BaseLetterIndex() {
        memset(index, 4, sizeof index);
        const char* letters = "ACGTND";
        // Setting bit 0x20 gives the lower-case letter: 'A' is 0x41 and 'a' is 0x61.
        for (int i = 0; i < 6; ++i) {
            index[static_cast<uint8_t>(letters[i])] = static_cast<uint8_t>(i);
            index[static_cast<uint8_t>(letters[i] | 0x20)] = static_cast<uint8_t>(i);
        }
    }
};
// A static local is built once, even when several threads arrive together.
const BaseLetterIndex& baseLetters() {
    static const BaseLetterIndex table;
    return table;
}

bool countedRefBase(char c) {
    switch (c) {
        case 'A': case 'C': case 'G': case 'T': case 'a': case 'c': case 'g': case 't': return true;
        default: return false;
    }
}

// Writes the decimal digits at p and returns the position after them, without a terminating zero.
// The digits come out last first, so they pass through tmp; the do loop makes 0 print as one
// digit.
char* putInt(char* p, int64_t v) {
    char tmp[24];
    int n = 0;
    // Adding 1 before negating keeps the smallest int64_t from overflowing. For -5: -(-5 + 1) is
    // 4, plus 1 is 5.
    uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *p++ = '-';
    while (n) *p++ = tmp[--n];
    return p;
}

}  // namespace

// A read's CIGAR walk over the step with its counting window.
struct CoverageMetrics::Engine::Walk {
    const Read* r;
    ReadBlock blk;
    // A copy of the block being visited: reference range [rs, re) and the read offset q of rs.
    // countPair() trims it without disturbing blk.
    Block cur;

    Walk(const Read* read, Locus start, Locus end) : r(read) {
        // Counting window, with bases beyond a short fragment's ends left out.
        uint32_t ws = std::max(start, r->pos), we = std::min(end, r->end);
        // The narrowing applies to paired reads (0x1) with both mates mapped (0xc clear) on
        // opposite strands (0x10 differs from 0x20). Flag 99, which is 0x63, qualifies: 0x20 is
        // set and 0x10 is not.
        const uint16_t f = r->flag;
        if (r->isize != 0 && r->isize <= 100 && (f & 1) && !(f & 0xc) && (((f >> 4) ^ (f >> 5)) & 1)) {
            // A reverse read loses the bases before its mate's start: with positions 100 to 150
            // and the mate at 110, counting starts at 110.
            if (f & 0x10) {
                if (static_cast<int64_t>(r->end) > static_cast<int64_t>(r->mpos) + 1) ws = std::max(ws, r->mpos);
            } else if (static_cast<int64_t>(r->pos) <= static_cast<int64_t>(r->mpos) + r->isize) {
                // A forward read loses the bases past the fragment's end: with pos 100, isize 60
                // and end 175 the cut is 160. The sums are 64-bit because unsigned positions meet
                // a signed isize.
                const int64_t cut = static_cast<int64_t>(r->pos) + std::llabs(static_cast<long long>(r->isize));
                if (cut < we) we = static_cast<uint32_t>(cut);
            }
        }
        // initBlocks comes first because the next two lines tighten the window it set; they never
        // widen it.
        r->initBlocks(blk, start, end, BLOCK_MATCH | BLOCK_DEL);
        blk.wstart = std::max(blk.wstart, ws);
        blk.wend = std::min(blk.wend, we);
        // Loads the first block, so callers can test cur.present straight after construction.
        advance();
    }
    void advance() {
        cur.present = r->nextBlock(blk);
        if (!cur.present) return;
        // Only match and deletion blocks were asked for, so a block that is not a deletion has
        // bases to count.
        cur.deletion = blk.kind == BLOCK_DEL;
        cur.rs = blk.rstart;
        cur.re = blk.rend;
        cur.q = blk.qstart;
    }
};

CoverageMetrics::Engine::Engine(const AlgoContext& ctx, CoverageMetrics& algo)
    : Algo::Engine(ctx, algo), cov_(algo) {
    // Builds the shared letter table now rather than during the first count.
    baseLetters();
    fileBuffer_.resize(1 << 20);
    const size_t nParts = cov_.layouts.size();
    sampleStats_.resize(nParts);
    rankStats_.resize(nParts);
    sampleCounts_.resize(nParts);
    size_t most = 0;
    for (size_t p = 0; p < nParts; ++p) {
        const size_t s = cov_.layouts[p].keys.size();
        sampleCounts_[p].resize(s);
        most = std::max(most, s);
    }
    // One scratch array serves all partitions, so it takes the size of the largest; evaluate()
    // uses only the first S entries.
    depths_.resize(most);
}

CoverageMetrics::Engine::~Engine() {
    if (tempFile_) fclose(tempFile_);
}

void CoverageMetrics::Engine::init() {
    Algo::Engine::init();
    locusCount_ = totalDepth_ = 0;
    for (auto& v : sampleStats_) v.clear();
    for (auto& v : rankStats_) v.clear();
    if (tempFile_) {
        fclose(tempFile_);
        tempFile_ = nullptr;
    }
    tempPath_.clear();
    // The empty path and null file carry the option onward: evaluate() then writes no lines and
    // merge() copies none.
    if (cov_.omit_base_output) return;
    tempPath_ = tempfile(cov_.outputPath, 0);
    tempFile_ = fopen(tempPath_.c_str(), "w");
    if (!tempFile_)
        throw RuntimeError(cov_.name + ": Cannot open file " + tempPath_ + ", " + strerror(errno));
    // setvbuf has to come before the first write, and the buffer must live until fclose, which is
    // why it is a member. It is reused from piece to piece.
    setvbuf(tempFile_, fileBuffer_.data(), _IOFBF, fileBuffer_.size());
}

bool CoverageMetrics::Engine::mapqOk(const Read* r) const {
    return r->mapq >= cov_.min_map_qual && r->mapq <= cov_.max_map_qual;
}

// Returns the read group's index, or -1 when the read has none that the tables cover; callers then
// count nothing for that read.
int CoverageMetrics::Engine::readGroupOf(const Read* r) {
    if (r->rg && r->rg->index >= 0 && static_cast<size_t>(r->rg->index) < cov_.readGroupAttributes.size())
        return r->rg->index;
    // exchange returns the old value, so among all engine threads just one sees false and logs.
    if (!cov_.warnedNoReadGroup.exchange(true))
        logger.warn("%s: reads without a read group are not counted (first: %s)", cov_.name.c_str(),
                     r->name ? r->name : "");
    return -1;
}

// Adds the positions [from, to) of one block to read group rg. The range must lie inside both the
// block and the step; an empty one is allowed and does nothing, which countPair() relies on.
void CoverageMetrics::Engine::countRange(const Read* r, int rg, const Block& b, uint32_t from, uint32_t to) {
    if (from >= to || rg < 0 || !mapqOk(r)) return;
    // Rows are read groups: with a step of 1000 positions, read group 1 at offset 5 is element
    // 1005.
    LocusCounts* lc = counts_.data() + static_cast<size_t>(rg) * stepLen_ + (from - stepStart_);
    if (b.deletion) {
        if (cov_.ignore_del_sites) return;
        const int32_t add = cov_.include_del ? 1 : 0;
        for (uint32_t p = from; p < to; ++p, ++lc) {
            // The D counter goes up whether or not the deletion also counts as depth, which only
            // include_del brings about.
            lc->c[6] += 1;
            lc->c[0] += add;
        }
        return;
    }
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    const uint8_t* letter = baseLetters().index;
    const int lo = cov_.min_base_qual, hi = cov_.max_base_qual;
    // Moves the read offset along with from: a block at 100 with q 10, entered at 105, starts at
    // base 15.
    int q = b.q + static_cast<int>(from - b.rs);
    for (uint32_t p = from; p < to; ++p, ++q, ++lc) {
        const int qual = quals[q];
        if (qual < lo || qual > hi) continue;
        LocusCounts& c = *lc;
        c.c[0] += 1;
        // Column 0 holds the depth, so letter columns start at 1: C has index 1 and goes to c[2].
        c.c[1 + letter[static_cast<uint8_t>(bases[q])]] += 1;
    }
}

void CoverageMetrics::Engine::countSingle(const Read* r) {
    if (!mapqOk(r)) return;
    const int rg = readGroupOf(r);
    if (rg < 0) return;
    Walk w(r, stepStart_, stepStart_ + static_cast<Locus>(stepLen_));
    for (; w.cur.present; w.advance()) countRange(r, rg, w.cur, w.cur.rs, w.cur.re);
}

// Counts an overlap of two mates once per position, and only where both show the same letter. The
// first read supplies the count if its mapping and base quality pass, otherwise the second. With
// min_base_qual 20 and qualities 5 and 30, the count goes to the second read's group.
void CoverageMetrics::Engine::agree(const Read* r1, int rg1, const Block& b1, const Read* r2, int rg2,
                                    const Block& b2, uint32_t lo, uint32_t hi) {
    const bool ok1 = mapqOk(r1) && rg1 >= 0, ok2 = mapqOk(r2) && rg2 >= 0;
    if (!ok1 && !ok2) return;
    const char* s1 = r1->getBases();
    const char* s2 = r2->getBases();
    const uint8_t* q1 = r1->getQuals();
    const uint8_t* q2 = r2->getQuals();
    const uint8_t* letter = baseLetters().index;
    const int qlo = cov_.min_base_qual, qhi = cov_.max_base_qual;
    for (uint32_t p = lo; p < hi; ++p) {
        // The mates start at different places, so each needs its own offset for the same position.
        const int o1 = b1.q + static_cast<int>(p - b1.rs), o2 = b2.q + static_cast<int>(p - b2.rs);
        if (s1[o1] != s2[o2]) continue;
        int rg = -1;
        const char* base = nullptr;
        if (ok1 && q1[o1] >= qlo && q1[o1] <= qhi) {
            rg = rg1;
            base = s1 + o1;
        } else if (ok2 && q2[o2] >= qlo && q2[o2] <= qhi) {
            rg = rg2;
            base = s2 + o2;
        }
        if (!base) continue;
        LocusCounts& c = counts_[static_cast<size_t>(rg) * stepLen_ + (p - stepStart_)];
        c.c[0] += 1;
        c.c[1 + letter[static_cast<uint8_t>(*base)]] += 1;
    }
}

// Sweeps the block lists of both mates from left to right, like a merge of two sorted lists.
// Stretches that one read covers alone are counted as for a single read; where two match blocks
// overlap, a position is counted at most once.
void CoverageMetrics::Engine::countPair(const Read* r1, const Read* r2) {
    const int rg1 = readGroupOf(r1), rg2 = readGroupOf(r2);
    const Locus end = stepStart_ + static_cast<Locus>(stepLen_);
    Walk w1(r1, stepStart_, end), w2(r2, stepStart_, end);
    Block& b1 = w1.cur;
    Block& b2 = w2.cur;
    while (b1.present || b2.present) {
        // A deletion is counted whole for its own read, without comparison to the mate.
        if ((b1.present && b1.deletion) || !b2.present) {
            countRange(r1, rg1, b1, b1.rs, b1.re);
            w1.advance();
        } else if (!b1.present || b2.deletion) {
            countRange(r2, rg2, b2, b2.rs, b2.re);
            w2.advance();
        } else if (b1.re <= b2.rs) {
            countRange(r1, rg1, b1, b1.rs, b1.re);
            w1.advance();
        } else if (b1.rs >= b2.re) {
            countRange(r2, rg2, b2, b2.rs, b2.re);
            w2.advance();
        } else {
            // For blocks 100-150 and 120-170, lo is 120 and hi is 150: the first read counts
            // 100-120 alone, 120-150 is shared, and 150-170 stays in b2 for the next round. At
            // most one of the two leading ranges is not empty.
            const uint32_t lo = std::max(b1.rs, b2.rs), hi = std::min(b1.re, b2.re);
            countRange(r1, rg1, b1, b1.rs, lo);
            countRange(r2, rg2, b2, b2.rs, lo);
            if (lo < hi) {
                // With count_type 1, or when both reads start at the same position, the first read
                // alone decides the overlap, even where the letters differ.
                if (cov_.count_type == 1 || r1->pos == r2->pos)
                    countRange(r1, rg1, b1, lo, hi);
                else
                    agree(r1, rg1, b1, r2, rg2, b2, lo, hi);
            }
            // q moves before rs, since the distance is measured from the old rs.
            b1.q += static_cast<int>(hi - b1.rs);
            b1.rs = hi;
            b2.q += static_cast<int>(hi - b2.rs);
            b2.rs = hi;
            // hi is the end of at least one of the blocks, so each round finishes a block and the
            // loop ends.
            const bool end1 = b1.re == hi, end2 = b2.re == hi;
            if (end1) w1.advance();
            if (end2) w2.advance();
        }
    }
}

void CoverageMetrics::Engine::exec(Locus first, Locus second) {
    const ReadFileHeader* header = ctx->reads ? ctx->reads->getHeader() : nullptr;
    const size_t nRG = header ? header->readGroups.size() : 0;
    // Set before the early returns, so a step without reference bases moves start on as well.
    start = second;
    if (second <= first) return;
    {
        static TimerStats* const t = getTimer("fetch_ref");
        ScopedTimer timer(t);
        refBases_.resize(second - first);
        const int n = ctx->reference ? ctx->reference->fetch(ctx->shard.contig, first, second, refBases_.data()) : -1;
        // Without reference bases the step is left out entirely. A short fetch shrinks the step:
        // 400 bases for 1000 requested positions leave the first 400.
        if (n < 1) return;
        second = first + static_cast<Locus>(n);
    }
    stepStart_ = first;
    stepLen_ = second - first;
    counts_.assign(nRG * stepLen_, LocusCounts());
    reads_.clear();
    pairs_.clear();
    {
        static TimerStats* const t = getTimer("fetch");
        ScopedTimer timer(t);
        if (ctx->reads) ctx->reads->getReads(first, second, static_cast<int>(cov_.read_flag_mask), reads_);
    }
    // With count_type 0 mates stay in reads_ and are counted separately, so an overlap adds two to
    // the depth.
    if (cov_.count_type != 0) {
        static TimerStats* const t = getTimer("find_overlaps");
        ScopedTimer timer(t);
        extractMatePairs(reads_, pairs_);
    }
    {
        static TimerStats* const t = getTimer("doc");
        ScopedTimer timer(t);
        for (const Read* r : reads_) countSingle(r);
        // The list holds mates as neighbours, so two entries are taken at a time.
        for (auto it = pairs_.begin(); it != pairs_.end();) {
            const Read* r1 = *it++;
            if (it == pairs_.end()) break;
            const Read* r2 = *it++;
            countPair(r1, r2);
        }
    }
    // Runs only after all reads are counted, and in rising order, so the piece's lines come out
    // sorted by position.
    for (size_t i = 0; i < stepLen_; ++i) evaluate(first + static_cast<Locus>(i), i);
}

// Turns one column of counts_ into sample sums, histogram entries and a line. A position whose
// reference base is not A, C, G or T is skipped before anything is counted, unless include_ref_N
// is set.
void CoverageMetrics::Engine::evaluate(Locus p, size_t i) {
    if (!cov_.include_ref_N && !countedRefBase(refBases_[i])) return;
    const size_t nRG = stepLen_ ? counts_.size() / stepLen_ : 0;
    int64_t total = 0;
    for (size_t r = 0; r < nRG; ++r) total += counts_[r * stepLen_ + i].c[0];
    ++locusCount_;
    totalDepth_ += total;
    const DepthBinning& bins = cov_.binning;
    for (size_t part = 0; part < cov_.layouts.size(); ++part) {
        const PartitionLayout& layout = cov_.layouts[part];
        std::vector<LocusCounts>& sc = sampleCounts_[part];
        std::fill(sc.begin(), sc.end(), LocusCounts());
        for (size_t r = 0; r < nRG && r < layout.sampleOfReadGroup.size(); ++r) {
            const LocusCounts& c = counts_[r * stepLen_ + i];
            // Read groups of the same sample add into the same entry, all seven counters alike.
            LocusCounts& s = sc[static_cast<size_t>(layout.sampleOfReadGroup[r])];
            for (int k = 0; k < 7; ++k) s.c[k] += c.c[k];
        }
    }
    if (tempFile_) writeLine(p, total);
    for (size_t part = 0; part < cov_.layouts.size(); ++part) {
        const std::vector<LocusCounts>& sc = sampleCounts_[part];
        const size_t S = sc.size();
        if (S == 0) continue;
        std::vector<SampleDepthStat>& stats = sampleStats_[part];
        // Histograms are created at the first counted position. A piece that has none leaves them
        // empty, and done() then passes on no entry for the partition.
        if (stats.empty()) {
            stats.resize(S);
            for (SampleDepthStat& s : stats) s.reset(&bins);
        }
        for (size_t s = 0; s < S; ++s) {
            const int32_t d = sc[s].c[0];
            stats[s].counts[static_cast<size_t>(bins.binOf(d))] += 1;
            stats[s].observations += 1;
            stats[s].totalDepth += d;
            depths_[s] = d;
        }
        if (cov_.omit_locus_stat) continue;
        std::vector<DepthHistogram>& ranks = rankStats_[part];
        if (ranks.empty()) {
            ranks.resize(S);
            for (DepthHistogram& h : ranks) h.reset(&bins);
        }
        // Sorting puts the k-th largest depth at k, counting from 0: depths 3, 9, 5 become 9, 5, 3
        // and go to ranks 0, 1 and 2. The samples' own order in sc is not touched.
        std::sort(depths_.begin(), depths_.begin() + static_cast<std::ptrdiff_t>(S), std::greater<int32_t>());
        for (size_t k = 0; k < S; ++k) {
            ranks[k].counts[static_cast<size_t>(bins.binOf(depths_[k]))] += 1;
            ranks[k].observations += 1;
        }
    }
}

void CoverageMetrics::Engine::writeLine(Locus p, int64_t total) {
    line_.clear();
    line_ += ctx->shard.contig;
    char buf[64];
    char* e = buf;
    *e++ = ':';
    // Positions are 0-based inside and printed 1-based.
    e = putInt(e, static_cast<int64_t>(p) + 1);
    *e++ = '\t';
    e = putInt(e, total);
    line_.append(buf, static_cast<size_t>(e - buf));
    for (size_t part = 0; part < cov_.layouts.size(); ++part) {
        const size_t S = sampleCounts_[part].size();
        // With one sample the average equals the total, so the digits plus ".00" give the text of
        // "%.2f" without a snprintf call.
        if (S == 1) {
            e = buf;
            *e++ = '\t';
            e = putInt(e, total);
            memcpy(e, ".00", 3);
            e += 3;
            line_.append(buf, static_cast<size_t>(e - buf));
        } else {
            // A total of 7 over two samples prints 3.50; a partition without samples prints 0.00.
            int n = snprintf(buf, sizeof buf, "\t%.2f", S ? static_cast<double>(total) / static_cast<double>(S) : 0.0);
            line_.append(buf, static_cast<size_t>(n));
        }
    }
    for (size_t part = 0; part < cov_.layouts.size(); ++part) {
        for (const LocusCounts& s : sampleCounts_[part]) {
            e = buf;
            *e++ = '\t';
            e = putInt(e, s.c[0]);
            // The base counts form one column with spaces inside, such as "A:3 C:0 G:1 T:0 N:0 ";
            // include_del puts the D count after the last space.
            if (cov_.print_base_counts) {
                *e++ = '\t';
                static const char letters[] = "ACGTN";
                for (int k = 0; k < 5; ++k) {
                    *e++ = letters[k];
                    *e++ = ':';
                    e = putInt(e, s.c[k + 1]);
                    *e++ = ' ';
                }
                if (cov_.include_del) {
                    *e++ = 'D';
                    *e++ = ':';
                    e = putInt(e, s.c[6]);
                }
            }
            line_.append(buf, static_cast<size_t>(e - buf));
        }
    }
    line_ += '\n';
    fwrite(line_.data(), 1, line_.size(), tempFile_);
}

Algo::Result* CoverageMetrics::Engine::done() {
    if (tempFile_) {
        FILE* f = tempFile_;
        // The member is cleared before fclose, so the destructor cannot close the file again if
        // this throws. Buffered lines may reach the disk only here, so the result has to be
        // checked.
        tempFile_ = nullptr;
        if (fclose(f) != 0) {
            const int err = errno;
            unlink(tempPath_.c_str());
            throw RuntimeError(formatError("Failed to close file %s: %s\n", tempPath_.c_str(), strerror(err)));
        }
    }
    auto* result = new CoverageMetrics::Result;
    // From here on merge() is in charge of the temporary file and removes it.
    result->tempPath = tempPath_;
    tempPath_.clear();
    CoverageAccumulator& t = result->totals;
    t.locusCount = locusCount_;
    t.totalDepth = totalDepth_;
    for (size_t part = 0; part < cov_.layouts.size(); ++part) {
        const PartitionLayout& layout = cov_.layouts[part];
        if (!sampleStats_[part].empty()) {
            SampleStats& stats = t.samples[layout.mask];
            // Entry s of the statistics belongs to key s of the layout, because evaluate() filled
            // both by the same sample number.
            for (size_t s = 0; s < layout.keys.size(); ++s)
                stats.emplace(layout.keys[s], std::move(sampleStats_[part][s]));
        }
        if (!rankStats_[part].empty()) t.rankHistograms[layout.mask] = std::move(rankStats_[part]);
        // Moving the elements out leaves the vector at its old length; clear() makes it empty,
        // which is what evaluate() tests before creating new histograms.
        sampleStats_[part].clear();
        rankStats_[part].clear();
    }
    locusCount_ = totalDepth_ = 0;
    return result;
}
