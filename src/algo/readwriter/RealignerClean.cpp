// The realigner's cleaning of one target: consensuses, read scoring, the consensus search and the acceptance
// of the new alignments.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <unordered_set>

#include "algo/readwriter/Realigner.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

namespace realign {

namespace {

bool isMatchOp(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Counts match operations as they stand in the CIGAR, without merging neighbours: 10M2I10M gives
// 2, and 10=1X9= gives 3 although it holds no indel. Callers read 2 as one gap between two aligned
// stretches, and more than 1 as not a plain ungapped read.
int matchBlocks(const Read* r) {
    int n = 0;
    for (int i = 0; i < r->n_cigar; ++i)
        if (isMatchOp(cigar_op(r->cigar[i]))) ++n;
    return n;
}

// The score of one read against one consensus; placement recorded when the consensus explains it better.
int scoreAgainst(const Consensus& c, int leftMostIndex, const AlignedRead& ar, int& offset, bool& placed) {
    // On return offset is an index into the consensus bases, not a shift from the read's own
    // position. It is filled even when the read is not placed, so callers must look at placed
    // first.
    int best = 0, g = 0;
    bestReadOffset(c.bases, leftMostIndex, ar, best, g);
    // The consensus must score no worse than the read's own CIGAR and strictly better than its
    // ungapped placement. With mismatchScore 60 and alignedScore 40, a best of 20 is placed and
    // returned. A best of 50 fails the first test, so the read contributes its raw 60 to the
    // total.
    placed = ar.alignedScore >= best && best < ar.mismatchScore;
    offset = g;
    return placed ? best : ar.mismatchScore;
}

// 0x400 is the SAM flag bit for a PCR or optical duplicate. Duplicates are still scored and
// placed, but they add nothing to the sums that choose and accept a consensus.
bool isDuplicate(const AlignedRead& ar) { return ar.read->flag & 0x400; }

}  // namespace

// Sums the base qualities of mismatches when the read, less its clipped ends, is laid without gaps
// on seq. The offset is relative to the read's own position: with pos 110, leftMostIndex 100 and
// offset -3, the first unclipped base meets seq[7]. A read with no bases left after clipping
// scores 0, and a sum too large for int is capped at INT_MAX.
int scoreReadAtOffset(const Read* read, const std::string& seq, int leftMostIndex, int lead, int trail, int offset,
                      int threshold) {
    const int L = read->len - lead - trail;
    if (L <= 0) return 0;
    const char* bases = read->getBases() + lead;
    const uint8_t* quals = read->getQuals() + lead;
    const int64_t g = int64_t(read->pos) - leftMostIndex + offset;
    const int64_t n = int64_t(seq.size());
    int64_t sum = 0;
    int compared = 0, overhang = 0;
    for (int i = 0; i < L; ++i) {
        const int64_t j = g + i;
        // Bases hanging off either end of seq are counted here and charged 99 each at the end, so
        // a placement inside seq is preferred to one that sticks out.
        if (j < 0 || j >= n) {
            ++overhang;
            continue;
        }
        const char a = bases[i], b = seq[size_t(j)];
        if (a != b && isRegularBase(a) && isRegularBase(b)) sum += quals[i];
        // The threshold is tested after every fourth compared base. A result above the threshold
        // may therefore be a partial sum without the overhang charge: it proves the placement is
        // worse than the threshold, but it is not a full score.
        if (++compared % 4 == 0 && sum > threshold) return int(std::min<int64_t>(sum, INT_MAX));
    }
    return int(std::min<int64_t>(sum + 99 * int64_t(overhang), INT_MAX));
}

// Scores the read at its own position first, then at each start index where it fits wholly inside
// seq. For a seq of 50 bases and an aligned length of 20, those are indexes 0 to 30. A read longer
// than seq gets its own position only, and a score of 0 ends the search because nothing can beat
// it.
void bestReadOffset(const std::string& seq, int leftMostIndex, const AlignedRead& ar, int& bestScore,
                    int& bestOffset) {
    const Read* r = ar.read;
    const int own = int(r->pos) - leftMostIndex;
    const int L = ar.alignedLength();
    bestScore = scoreReadAtOffset(r, seq, leftMostIndex, ar.leadingSoftClips, ar.trailingSoftClips, 0, INT_MAX);
    bestOffset = own;
    for (int g = 0; bestScore > 0 && g <= int(seq.size()) - L; ++g) {
        if (g == own) continue;
        // The best score so far is the threshold, so a hopeless placement is dropped early. Its
        // partial sum is above bestScore and cannot pass the strict test below.
        const int s =
            scoreReadAtOffset(r, seq, leftMostIndex, ar.leadingSoftClips, ar.trailingSoftClips, g - own, bestScore);
        // Strictly less keeps the read's own position on a tie, and otherwise the lowest index
        // among equals.
        if (s < bestScore) {
            bestScore = s;
            bestOffset = g;
        }
    }
}

// Sums mismatch qualities along the read's own CIGAR, so an indel costs nothing in itself.
// Positions outside the window are passed over rather than charged, and bases are compared
// directly, without the isRegularBase test that scoreReadAtOffset applies.
int cigarMismatchScore(const Read* read, const std::string& ref, int leftMostIndex) {
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    int64_t r = int64_t(read->pos) - leftMostIndex, q = 0;
    int sum = 0;
    for (int i = 0; i < read->n_cigar; ++i) {
        const uint32_t op = cigar_op(read->cigar[i]);
        const int64_t len = cigar_oplen(read->cigar[i]);
        if (isMatchOp(op)) {
            for (int64_t k = 0; k < len; ++k)
                if (r + k >= 0 && r + k < int64_t(ref.size()) && q + k < read->len && bases[q + k] != ref[size_t(r + k)])
                    sum += quals[q + k];
        }
        // Both cursors move by the SAM rules: a deletion moves only r, while an insertion or soft
        // clip moves only q. After a leading 5S, q is 5 and r has not moved.
        if (cigar_consumes_ref(op)) r += len;
        if (cigar_consumes_query(op)) q += len;
    }
    return sum;
}

// Tries the consensuses in order and keeps the one with the lowest total; on a tie the earlier one
// stays. The result points into cons, so cons must not be resized while it is in use. It is null
// when cons is empty.
Consensus* findBestCon(const std::string&, int leftMostIndex, const std::vector<AlignedRead*>& altReads,
                       std::vector<Consensus>& cons, ReadPlacements& out) {
    Consensus* best = nullptr;
    out.clear();
    ReadPlacements list;
    for (Consensus& c : cons) {
        list.clear();
        int64_t total = 0;
        bool abandoned = false;
        for (size_t j = 0; j < altReads.size(); ++j) {
            int offset = 0;
            bool placed = false;
            const int s = scoreAgainst(c, leftMostIndex, *altReads[j], offset, placed);
            if (placed) list.emplace_back(int(j), offset);
            if (!isDuplicate(*altReads[j])) total += s;
            // Scores are not negative, so a total already above the best cannot recover. The
            // abandoned consensus keeps this partial total in totalScore, and its incomplete
            // placement list is thrown away.
            if (best && best->totalScore < total) {
                abandoned = true;
                break;
            }
        }
        c.totalScore = int(std::min<int64_t>(total, INT_MAX));
        if (!abandoned && (!best || c.totalScore < best->totalScore)) {
            best = &c;
            out = list;
        }
    }
    return best;
}

// Spreads the scoring of findBestCon over tasks and picks the same winner: the lowest total, and
// the lowest index on a tie. Placements go into a matrix with one row per consensus, and the list
// for the winner is read from its row after all tasks have ended.
Consensus* findBestConCoop(thread_coop* coop, const std::string&, int leftMostIndex,
                           const std::vector<AlignedRead*>& altReads, std::vector<Consensus>& cons,
                           ReadPlacements& out, int chunkSize) {
    const size_t n = cons.size(), m = altReads.size();
    out.clear();
    if (n == 0) return nullptr;
    // INT_MIN marks a read that is not placed on that consensus. Each task writes only the rows of
    // its own consensuses, so the matrix needs no lock.
    std::vector<int> matrix(n * m, INT_MIN);
    std::atomic<int> shared(INT_MAX);
    // Rounds chunkSize / m up, so that a full task covers at least chunkSize pairs of read and
    // consensus. With chunkSize 1000 and 300 reads it is (300 + 999) / 300 = 4 consensuses per
    // task. The inner max avoids a division by zero when there are no reads.
    const uint64_t perTask = std::max<uint64_t>(1, (uint64_t(m) + uint64_t(chunkSize) - 1) / std::max<uint64_t>(m, 1));
    auto chunk = [&](size_t first, size_t last) {
        static TimerStats* const timer = getTimer("cleanReads_findBestConChunk");
        ScopedTimer t(timer);
        for (size_t k = first; k < last; ++k) {
            Consensus& c = cons[k];
            int64_t total = 0;
            for (size_t j = 0; j < m; ++j) {
                int offset = 0;
                bool placed = false;
                const int s = scoreAgainst(c, leftMostIndex, *altReads[j], offset, placed);
                if (placed) matrix[k * m + j] = offset;
                if (!isDuplicate(*altReads[j])) total += s;
                // Stopping needs a total strictly above the shared minimum. The final winner's
                // running total cannot exceed that minimum, so its row is complete, while a row
                // cut short here has a total too high to be chosen.
                if (int64_t(shared.load()) < total) break;
            }
            c.totalScore = int(std::min<int64_t>(total, INT_MAX));
            int cur = shared.load();
            // Lowers the shared minimum unless another task has already set a value as low. A
            // failed exchange reloads cur, so the comparison is repeated against the newest value.
            while (c.totalScore < cur && !shared.compare_exchange_weak(cur, c.totalScore)) {
            }
        }
    };
    std::vector<std::future<void>> futures;
    for (size_t k = 0; k < n; k += perTask) {
        const size_t last = std::min<size_t>(n, k + perTask);
        futures.push_back(thread_coop::submit(coop, [&chunk, k, last] { chunk(k, last); }));
    }
    std::exception_ptr error;
    // Every future is waited for, even after one has failed, because the tasks hold references to
    // locals of this function. Only the first exception is kept, and it is rethrown once no task
    // is left running.
    for (std::future<void>& f : futures) {
        thread_coop::run(coop, 0);
        try {
            f.get();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
    // The winner is chosen by index order, not by which task finished first, so the result does
    // not depend on thread timing.
    size_t best = 0;
    for (size_t k = 1; k < n; ++k)
        if (cons[k].totalScore < cons[best].totalScore) best = k;
    for (size_t j = 0; j < m; ++j)
        if (matrix[best * m + j] != INT_MIN) out.emplace_back(int(j), matrix[best * m + j]);
    return &cons[best];
}

// Compares, column by column, how much mismatching quality the reads show before and after
// realignment. It reads the proposed realignedStart and realignedCigar and changes no read. Reads
// whose current CIGAR has more than one match operation are left out of both sides. An empty
// window counts as an improvement.
bool cleaningReducesMismatch(const std::vector<AlignedRead*>& altReads, const std::string& ref, int leftMostIndex,
                             FILE* debug) {
    const size_t w = ref.size();
    if (w == 0) return true;
    // Per window column: om is the mismatching and to the total quality at the original placement;
    // cm and tc are the same two sums after cleaning.
    std::vector<int64_t> om(w, 0), to(w, 0), cm(w, 0), tc(w, 0);
    for (const AlignedRead* ar : altReads) {
        if (!ar) continue;
        const Read* r = ar->read;
        if (matchBlocks(r) > 1) continue;
        const char* bases = r->getBases() + ar->leadingSoftClips;
        const uint8_t* quals = r->getQuals() + ar->leadingSoftClips;
        const int L = ar->alignedLength();
        const int64_t own = int64_t(r->pos) - leftMostIndex;
        for (int i = 0; i < L; ++i) {
            const int64_t j = own + i;
            if (j >= int64_t(w)) break;
            if (j < 0) continue;
            to[size_t(j)] += quals[i];
            if (bases[i] != ref[size_t(j)]) om[size_t(j)] += quals[i];
        }
        // A read without a proposed CIGAR or start falls back to its present one, and so
        // contributes its current alignment to the cleaned side.
        const uint32_t* cig = ar->realignedCigar.empty() ? r->cigar : ar->realignedCigar.data();
        const int nc = ar->realignedCigar.empty() ? r->n_cigar : int(ar->realignedCigar.size());
        int64_t j = int64_t(ar->realignedStart != -1 ? ar->realignedStart : int(r->pos)) - leftMostIndex;
        // q counts from the first base after the leading soft clip, as bases and quals do. That is
        // why clip operations in the walk below move neither cursor.
        int64_t q = 0;
        for (int i = 0; i < nc; ++i) {
            const uint32_t op = cigar_op(cig[i]);
            const int64_t len = cigar_oplen(cig[i]);
            if (isMatchOp(op)) {
                for (int64_t k = 0; k < len; ++k) {
                    const int64_t x = j + k, y = q + k;
                    if (x >= int64_t(w)) break;
                    if (x < 0 || y >= L) continue;
                    tc[size_t(x)] += quals[y];
                    if (bases[y] != ref[size_t(x)]) cm[size_t(x)] += quals[y];
                }
                j += len;
                q += len;
            } else if (op == BAM_CINS) {
                q += len;
            } else if (op == BAM_CDEL) {
                j += len;
            }
        }
    }
    int before = 0, after = 0;
    for (size_t i = 0; i < w; ++i) {
        if (cm[i] == om[i]) continue;
        // A column is bad before cleaning when over 15% of its quality mismatches, and it stays
        // bad if more than a quarter of that fraction remains. With om 40 of 100, a cm of 5 of 100
        // is cured (500 against 1000), while 15 of 100 is not (1500 against 1000).
        // Cross-multiplying avoids dividing by an empty column. Otherwise the column counts as
        // newly bad when its cleaned mismatches pass 15%.
        if (double(om[i]) > double(to[i]) * 0.15) {
            ++before;
            if (double(cm[i]) * double(to[i]) > double(om[i]) * double(tc[i]) * 0.25) ++after;
        } else if (double(cm[i]) > double(tc[i]) * 0.15) {
            ++after;
        }
    }
    const bool reduces = before == 0 || after < before;
    if (debug && (realignDebugLevel & 2))
        fprintf(debug, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", before, after, reduces ? 't' : 'f');
    return reduces;
}

}  // namespace realign

using namespace realign;

namespace {

constexpr int kMaxShift = 200;

bool debugClean() { return realignDebugLevel & 2; }

void printRead(FILE* out, const Read* r) {
    fprintf(out, "%s\t%d\t%s\n", r->name, int(r->pos) + 1, r->cigarString().c_str());
}

void printAlignedRead(FILE* out, const AlignedRead& ar) {
    const Read* r = ar.read;
    fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t",
            (ar.realignedStart != -1 ? ar.realignedStart : int(r->pos)) + 1, ar.mismatchScore, ar.alignedScore,
            ar.realignedMappingQual);
    std::string quals(size_t(r->len), '!');
    // Qualities are printed in the SAM text form, as the character of quality + 33, and positions
    // as 1-based.
    for (int i = 0; i < r->len; ++i) quals[size_t(i)] = char(r->getQuals()[i] + 33);
    fprintf(out, "%s\t%.*s\t%s\t%s\n", r->name, r->len, r->getBases(), quals.c_str(),
            ar.realignedCigar.empty() ? r->cigarString().c_str() : cigarText(ar.realignedCigar).c_str());
}

}  // namespace

// Reads that mismatch the reference are scored against candidate consensuses, and the best one is
// applied if it clears the score and column checks. Accepted reads are handed to the caller
// through cleaned; every early return leaves that map as it was. The window start comes from the
// first read alone, which relies on the reads being ordered by position.
void Realigner::Engine::cleanReads(const Event& target, std::vector<Read*>& reads,
                                   std::unordered_map<Read*, AlignedRead*>& cleaned) {
    if (reads.empty()) return;
    const Read* first = reads.front();
    // A value of -1 means nothing has been flushed yet. Otherwise a target whose first read starts
    // within maxIsizeForMatefix of the last flushed position is left as it is: with 10000 flushed
    // and a limit of 3000, a start of 12500 is skipped and 13500 is cleaned.
    if (mateFixer.lastFlushedPos != -1 &&
        uint32_t(first->pos) <= uint32_t(mateFixer.lastFlushedPos + maxIsizeForMatefix))
        return;
    if (debugClean()) {
        fprintf(stderr, "clean reads for %s:%d", ctx->shard.contig, target.start + 1);
        if (target.start < target.stop) fprintf(stderr, "-%d", target.stop + 1);
        fputc('\n', stderr);
        for (const Read* r : reads) printRead(stderr, r);
        fprintf(stderr, "-----\n");
    }
    int lead = 0, trail = 0;
    first->getSoftClips(lead, trail);
    // Soft-clipped bases count as part of the span, since a realignment may use the sequence
    // beneath them. The start is held between 0 and target.stop.
    const int64_t leftmost = std::min<int64_t>(target.stop, std::max<int64_t>(0, int64_t(first->pos) - lead));
    int64_t rightmost = target.start;
    for (const Read* r : reads) {
        r->getSoftClips(lead, trail);
        rightmost = std::max<int64_t>(rightmost, int64_t(r->end) + trail);
    }
    const int leftMostIndex = int(leftmost >= 30 ? leftmost - 30 : 0);
    const int64_t windowEnd = rightmost + 30;
    if (windowEnd <= leftMostIndex) return;
    // One flag per window position, set where a read's reference span lies. Known indels over
    // unflagged positions are ignored further down.
    std::vector<char> covered(size_t(windowEnd - leftMostIndex), 0);
    for (const Read* r : reads)
        for (int64_t p = std::max<int64_t>(r->pos, leftMostIndex); p < std::min<int64_t>(r->end, windowEnd); ++p)
            covered[size_t(p - leftMostIndex)] = 1;

    std::string window;
    {
        std::vector<char> buf(size_t(windowEnd - leftMostIndex) + 1);
        const int n = ctx->reference->fetch(ctx->shard.contig, Locus(leftMostIndex), Locus(windowEnd), buf.data());
        if (n < 1) return;
        window.assign(buf.data(), size_t(n));
    }
    if (debugClean()) fprintf(stderr, "leftMostIndex=%d ref=%s\n", leftMostIndex + 1, window.c_str());
    // The fetch may return fewer bases than were asked for, so the true end follows from the text
    // received and not from windowEnd.
    const int64_t wEnd = leftMostIndex + int64_t(window.size());

    std::vector<Consensus> cons;
    std::unordered_set<std::string> seen;
    seen.max_load_factor(1.0f);
    // Consensuses are told apart by their bases alone, and the first one added stays. Known indels
    // are added before those taken from reads, so they win when both give the same sequence.
    auto addConsensus = [&](Consensus&& c) {
        if (seen.insert(c.bases).second) cons.push_back(std::move(c));
    };

    // Known indels that lie under the reads.
    std::vector<const VCFCache::Event*> known;
    for (VCFCache* cache : knownCaches) cache->getEvents(Locus(leftmost), Locus(rightmost), known);
    std::vector<const VCFCache::Event*> kept;
    // The taken flags keep each event once however many reads it touches; kept is ordered by the
    // first read that reaches the event.
    std::vector<char> taken(known.size(), 0);
    for (const Read* r : reads)
        for (size_t i = 0; i < known.size(); ++i)
            if (!taken[i] && known[i]->pos < int64_t(r->end) && int64_t(r->pos) <= known[i]->end) {
                taken[i] = 1;
                kept.push_back(known[i]);
            }
    for (const VCFCache::Event* ev : kept) {
        const int r = ev->columnLength(VCFCache::Event::REF), a = ev->columnLength(VCFCache::Event::ALT);
        if (!(ev->end >= leftmost && ev->pos < rightmost)) continue;
        if (r == 1 && a == 1) continue;
        const char* refText = ev->column(VCFCache::Event::REF);
        const std::string alt(ev->column(VCFCache::Event::ALT), size_t(std::max(a, 0)));
        if (alt.find(',') != std::string::npos) continue;
        if (classifyAllele(r, alt) != 3) continue;
        // Accepts only plain indels, where the shorter allele is one base. REF length 3 with ALT
        // length 1 is a two-base deletion and 1 with 4 a three-base insertion, while 4 with 2 is
        // refused. The next test demands that this single base be shared by both alleles.
        if (!((r > a && a == 1) || (a > r && r == 1))) continue;
        if (alt[0] != refText[0]) continue;
        if (ev->pos < leftMostIndex || int64_t(ev->pos) + r >= wEnd) continue;
        bool cov = false;
        for (int64_t p = ev->pos; p < std::min<int64_t>(wEnd, ev->end) && !cov; ++p) cov = covered[size_t(p - leftMostIndex)];
        if (!cov) continue;
        Consensus c;
        createConsensus(window, leftMostIndex, ev->pos, r, alt, c);
        addConsensus(std::move(c));
    }
    if (debugClean()) {
        fprintf(stderr, "altConsenses from knownIndels:\n");
        printConsensus(stderr, cons);
    }

    // Reads that do not match the reference, and the consensuses of reads with one indel.
    std::vector<AlignedRead*> altReads;
    // Deletes the AlignedReads on every way out of the function, including exceptions. Entries
    // passed on to cleaned are set to null first, and deleting null does nothing.
    struct Owner {
        std::vector<AlignedRead*>& v;
        ~Owner() {
            for (AlignedRead* a : v) delete a;
        }
    } owner{altReads};
    // The baseline that a consensus total must beat. It leaves out duplicates, as the totals do,
    // so that the two sums can be subtracted.
    int64_t totalRawMismatchSum = 0;
    std::vector<const Read*> refReads;
    for (Read* r : reads) {
        if (r->n_cigar == 0) {
            refReads.push_back(r);
            continue;
        }
        r->getSoftClips(lead, trail);
        // This score ignores the CIGAR: the read is laid without gaps from its own position, so a
        // read with an indel shows mismatches beyond it. A score of 0 means there is nothing to
        // improve, and the read takes no further part.
        const int score = scoreReadAtOffset(r, window, leftMostIndex, lead, trail, 0, INT_MAX);
        if (score < 1) {
            refReads.push_back(r);
            continue;
        }
        auto* ar = new AlignedRead(r, lead, trail);
        altReads.push_back(ar);
        const bool twoBlocks = matchBlocks(r) == 2;
        if (twoBlocks) {
            ar->stripClips();
            const int start = ar->realignedStart != -1 ? ar->realignedStart : int(r->pos);
            Cigar shifted = leftShiftIndel(ar->realignedCigar, window.c_str(), int(window.size()), r->getBases(),
                                           start - leftMostIndex, ar->leadingSoftClips);
            if (!shifted.empty() && cigar_op(shifted.front()) == BAM_CDEL) shifted.erase(shifted.begin());
            ar->realignedCigar = shifted;
        }
        ar->mismatchScore = score;
        if (!(r->flag & 0x400)) totalRawMismatchSum += score;
        // Uses the CIGAR stored in the read, not the shifted copy made above.
        ar->alignedScore = cigarMismatchScore(r, window, leftMostIndex);
        if (twoBlocks) {
            Consensus c;
            if (consensusFromRead(window, leftMostIndex, *ar, c)) {
                if (debugClean()) {
                    fprintf(stderr, "generate consensus by read:\n");
                    printAlignedRead(stderr, *ar);
                    printConsensus(stderr, c);
                    fputc('\n', stderr);
                }
                addConsensus(std::move(c));
            }
        }
    }
    if (debugClean()) {
        fprintf(stderr, "From reads totalRawMismatchSum=%lu\n", (unsigned long)totalRawMismatchSum);
        fprintf(stderr, "altConsenses:\n");
        printConsensus(stderr, cons);
        fprintf(stderr, "refReads:\n");
        for (const Read* r : refReads) printRead(stderr, r);
        fprintf(stderr, "altReads:\n");
        for (const AlignedRead* ar : altReads) printAlignedRead(stderr, *ar);
    }
    if (cons.empty() || altReads.empty()) return;

    ReadPlacements placements;
    Consensus* best;
    // Tasks are used only when the number of pairs exceeds chunkSize and there is more than one
    // consensus to share out. With chunkSize 1000, 300 reads against 5 consensuses (1500) go to
    // the tasks, and against 3 (900) they do not.
    if (chunkSize >= 1 && ctx->coop && uint32_t(altReads.size()) * uint32_t(cons.size()) > uint32_t(chunkSize) &&
        cons.size() >= 2) {
        static TimerStats* const timer = getTimer("cleanReads_findBestConCoop");
        ScopedTimer t(timer);
        best = findBestConCoop(ctx->coop, window, leftMostIndex, altReads, cons, placements, chunkSize);
    } else {
        static TimerStats* const timer = getTimer("cleanReads_findBestCon");
        ScopedTimer t(timer);
        best = findBestCon(window, leftMostIndex, altReads, cons, placements);
    }
    // The gain in summed quality is divided by ten, and 5.0 is needed to go on. A raw sum of 300
    // with a best total of 260 gives 4.0 and is refused; 240 gives 6.0 and is accepted. With no
    // best the value is -1, so the return below also guards the later uses of best.
    const double improvement = best ? double(totalRawMismatchSum - best->totalScore) * 0.1 : -1.0;
    if (debugClean()) {
        fprintf(stderr, "bestConsensus:");
        if (best) printConsensus(stderr, *best);
        fprintf(stderr, "\nreadIdx");
        for (const auto& [idx, offset] : placements) fprintf(stderr, ":%d-%d", idx, offset);
        fprintf(stderr, "\nrealign improve:%d*0.001\n", int(std::lround(improvement * 1000)));
    }
    if (improvement < 5.0) return;

    // The shift has to come before the loop below, which hands this consensus to
    // placeReadOnConsensus for each read.
    best->cigar = leftShiftIndel(best->cigar, window.c_str(), int(window.size()), best->bases.c_str(),
                                 best->refOffset, best->refOffset);
    if (debugClean()) {
        fprintf(stderr, "left aligned bestConsensus:");
        printConsensus(stderr, *best);
        fprintf(stderr, "\nupdated reads:\n");
    }
    // Stops at the first read that cannot be placed; the reads after it get no new placement from
    // this loop, and the column check still looks at all of altReads.
    for (const auto& [idx, offset] : placements)
        if (!placeReadOnConsensus(*best, leftMostIndex, *altReads[size_t(idx)], offset)) break;
    if (!cleaningReducesMismatch(altReads, window, leftMostIndex, stderr)) return;
    const Shard& piece = ctx->shard;
    auto inPiece = [&](int64_t p) { return p >= int64_t(piece.start) && mateFixer.inPiece(int32_t(p)); };
    for (const auto& [idx, offset] : placements) {
        AlignedRead*& ar = altReads[size_t(idx)];
        // A read that is refused here or by the piece test stays in altReads and is deleted by
        // owner.
        if (!ar->commitRealignment(kMaxShift)) continue;
        // A read is written by the piece that holds its input position: it may not move out of it or into it.
        if (inPiece(ar->read->pos) != inPiece(ar->realignedStart)) continue;
        // 255 means in SAM that no mapping quality is available, so it is kept. Other values rise
        // by 10 and stop at 254, so that they cannot turn into that marker: 60 becomes 70 and 250
        // becomes 254.
        const int mq = ar->read->mapq;
        ar->realignedMappingQual = mq == 255 ? 255 : std::min(mq + 10, 254);
        ar->computeMismatchTags(window.c_str(), leftMostIndex);
        if (debugClean()) printAlignedRead(stderr, *ar);
        // Ownership passes to the caller here. The entry is cleared only after the insertion, so a
        // failed insertion still leaves the object to owner. Each index occurs once in placements,
        // so no cleared entry is visited again.
        cleaned[ar->read] = ar;
        ar = nullptr;
    }
}
