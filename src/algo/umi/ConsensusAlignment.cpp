/*
 * Weighted read votes per reference position are turned into one state per position and a set of
 * kept insertions, and these into CIGAR words. The vote list is indexed from the window start
 * given to the tally, while the states are indexed from the trimmed start, so buildConsensusStates
 * must get the tally's window and the later steps the window it hands back. The repeat marks are
 * found in each read's own bases; to reach the consensus they are carried through the finished
 * states and CIGAR.
 */
#include "algo/umi/ConsensusAlignment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/umi/ErrorModel.h"
#include "base/Switches.h"
#include "readdata/reads/Read.h"

namespace UMI_CONSENSUS {

namespace {

// Codes 0 to 3 follow the order A, C, G, T, on which the category arithmetic rests. Every other
// byte, lower-case letters included, gets 4, which callers test for as "no usable base".
struct BaseCodes {
    uint8_t code[256];
    BaseCodes() {
        memset(code, 4, sizeof code);
        code[(uint8_t)'A'] = 0;
        code[(uint8_t)'C'] = 1;
        code[(uint8_t)'G'] = 2;
        code[(uint8_t)'T'] = 3;
    }
};
const BaseCodes baseCodes;

inline int codeOf(char c) { return baseCodes.code[(uint8_t)c]; }

// The group-size tag of the read's own record as a weight of at least 1 (1 without the tag).
uint32_t readWeight(const BAMRead* r) {
    // Read once, at the first call; a later change of the switch has no effect here.
    static const std::string tag = startupSwitches().gs_tag;
    if (tag.size() != 2) return 1;
    const uint8_t* p = r->findAux(tag.c_str());
    if (!p) return 1;
    long w = 1;
    // The first byte is the value's type. A text value counts by its leading digits, so "12" gives
    // 12, and text without digits gives 0, which the last line raises to 1.
    if (*p == 'Z')
        w = strtol((const char*)p + 1, nullptr, 10);
    else if (strchr("cCsSiI", *p))
        w = (long)bam_aux_int(p);
    return w < 1 ? 1u : (uint32_t)w;
}

// Drops the leading and trailing runs of state s, moving start and end inwards.
void trimFlanks(std::vector<uint8_t>& states, int64_t& start, int64_t& end, uint8_t s) {
    // States {255, 0, 0, 255, 255} over [100, 105) with s = 255 give lead 1 and trail 2, leaving
    // {0, 0} over [101, 103). If nothing but s is present, the window becomes empty at start.
    size_t lead = 0;
    while (lead < states.size() && states[lead] == s) ++lead;
    if (lead == states.size()) {
        states.clear();
        end = start;
        return;
    }
    // This loop needs no bound: the state at lead differs from s and stops it.
    size_t trail = 0;
    while (states[states.size() - 1 - trail] == s) ++trail;
    states.erase(states.end() - (ptrdiff_t)trail, states.end());
    states.erase(states.begin(), states.begin() + (ptrdiff_t)lead);
    start += (int64_t)lead;
    end -= (int64_t)trail;
}

// Zero means no mark. Of two marks the smaller category wins, so the result does not depend on the
// order in which reads arrive.
inline unsigned char combineMark(unsigned char w, unsigned char v) {
    if (!w) return v;
    if (!v) return w;
    return v < w ? v : w;
}

}  // namespace

void tallyAlignmentVotes(const ReadArray& reads, const ClipLengths& clips, int64_t start, int64_t end,
                         std::vector<AlignmentVotes>& votes, InsertionTable& insertions) {
    const size_t span = end > start ? (size_t)(end - start) : 0;
    votes.assign(span, AlignmentVotes());
    // A block's aligned or deleted votes go in as a step up at its start and down at its end, and the steps are
    // summed over the window once all reads are in (the sums wrap as the counts would).
    static thread_local std::vector<uint32_t> alignedSteps, deletedSteps;
    // One entry more than the window, so that a block reaching the window's end has a slot for its
    // step down.
    alignedSteps.assign(span + 1, 0);
    deletedSteps.assign(span + 1, 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        const BAMRead* r = dynamic_cast<const BAMRead*>(reads[i]);
        if (!r) continue;
        const uint32_t w = readWeight(r);
        ReadBlock blk;
        r->initBlocks(blk, r->pos, r->end, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL);
        while (r->nextBlock(blk)) {
            // Insertions are counted wherever the read has them, also outside the window;
            // buildConsensusStates sorts those out. Flag 0x40 (first of template) selects the
            // counter, as the two sides are judged separately there.
            if (blk.kind == BLOCK_INS) {
                auto& c = insertions[{(int)blk.rstart, blk.qend - blk.qstart}];
                (r->flag & 0x40 ? c.first : c.second) += w;
                continue;
            }
            const int64_t a = std::max<int64_t>(blk.rstart, start), b = std::min<int64_t>(blk.rend, end);
            if (a >= b) continue;
            std::vector<uint32_t>& steps = blk.kind == BLOCK_MATCH ? alignedSteps : deletedSteps;
            // A block over [98, 104) of weight 3 in a window from 100 adds 3 at entry 0 and takes
            // 3 off at entry 4, so the running sum is 3 for positions 100 to 103.
            steps[(size_t)(a - start)] += w;
            steps[(size_t)(b - start)] -= w;
        }
        // The clip list runs parallel to reads, so i must keep counting over skipped entries. A
        // read without an entry in it adds no clip votes.
        if (i >= clips.size()) continue;
        auto clip = [&](int64_t a, int64_t b) {
            for (int64_t j = std::max(a, start); j < std::min(b, end); ++j) votes[(size_t)(j - start)].clipped += w;
        };
        // Soft-clipped bases are laid on the reference as if they were aligned: with pos 100 and a
        // leading clip of 5, positions 95 to 99 get the votes.
        clip((int64_t)r->pos - clips[i].first, r->pos);
        clip(r->end, (int64_t)r->end + clips[i].second);
    }
    uint32_t aligned = 0, deleted = 0;
    for (size_t j = 0; j < span; ++j) {
        aligned += alignedSteps[j];
        deleted += deletedSteps[j];
        votes[j].aligned = aligned;
        votes[j].deleted = deleted;
    }
}

void buildConsensusStates(const ReadArray& reads, const std::vector<AlignmentVotes>& votes,
                          InsertionTable& insertions, int64_t& start, int64_t& end, std::vector<uint8_t>& states,
                          InsertionSet& kept) {
    const size_t n = reads.size();
    const double half = n / 2.0;
    // The first two reads stand for the whole family: if they share a name, it is treated as
    // paired, which lowers the vote threshold and changes the insertion rule below.
    const bool paired = n >= 2 && reads[0] && reads[1] && reads[0]->name && reads[1]->name &&
                        strcmp(reads[0]->name, reads[1]->name) == 0;
    const int64_t start0 = start, length0 = end - start;
    states.assign(length0 > 0 ? (size_t)length0 : 0, STATE_NONE);
    // votes < n / scale, in whole numbers (exact, as the sums in doubles are).
    const uint64_t scale = paired ? 4 : 2;
    for (size_t i = 0; i < states.size() && i < votes.size(); ++i) {
        const AlignmentVotes& v = votes[i];
        // The votes are weighted but n counts reads. With n = 6, a total of 3 is enough for an
        // unpaired family (2 * 3 = 6), while a paired one needs just 2 (4 * 2 = 8).
        if (scale * ((uint64_t)v.aligned + v.deleted + v.clipped) < n) continue;
        uint32_t best = v.aligned;
        uint8_t s = STATE_MATCH;
        // Both comparisons are strict, so ties go to the match first and then to the deletion:
        // votes of 2, 2 and 2 give a match.
        if (v.deleted > best) {
            best = v.deleted;
            s = STATE_DEL;
        }
        states[i] = v.clipped > best ? (uint8_t)STATE_CLIP : s;
    }
    // The order matters: deletions at the border are exposed only once the positions without a
    // state are gone. The window must not begin or end with a deletion voted at its edge.
    trimFlanks(states, start, end, STATE_NONE);
    trimFlanks(states, start, end, STATE_DEL);
    // The few positions left without a state, and below the clips inside the alignment, are found by a byte search.
    uint8_t* const first = states.data();
    const size_t count = states.size();
    // The guard is needed because an empty vector may have no data pointer to search from.
    if (count > 0)
        for (uint8_t* p = first; (p = (uint8_t*)memchr(p, STATE_NONE, count - (size_t)(p - first))); ++p)
            *p = STATE_MATCH;
    // Clips inside the alignment (not the end runs) turn into deletions or matches.
    size_t lead = 0, trail = 0;
    while (lead < count && states[lead] == STATE_CLIP) ++lead;
    while (trail < count - lead && states[count - 1 - trail] == STATE_CLIP) ++trail;
    // If all states are clips, lead equals count and the loop does not run, so they stay clips.
    // Otherwise each search jumps i to the next clip between the two end runs.
    for (size_t i = lead; i + trail < count; ++i) {
        const void* clip = memchr(first + i, STATE_CLIP, count - trail - i);
        if (!clip) break;
        i = (size_t)((const uint8_t*)clip - first);
        // The votes still start at the untrimmed window, hence the shift by the positions cut off
        // in front.
        const AlignmentVotes& v = votes[(size_t)(start - start0) + i];
        states[i] = v.deleted > v.aligned ? STATE_DEL : STATE_MATCH;
    }
    // The table is ordered by position and then length, so walking it backwards meets the longer
    // insertions of a position first. Their votes must be handed down before the shorter ones are
    // judged.
    for (auto it = insertions.rbegin(); it != insertions.rend(); ++it) {
        const int p = it->first.first, len = it->first.second;
        // Insertions at the window's borders do not count: for [100, 110) only positions 101 to
        // 108 pass.
        if (!(start0 < p && p < start0 + length0 - 1)) continue;
        // Inside the trimmed window an insertion needs a matched position to stand before. One
        // outside it may still be kept, but consensusStatesToCigar never reaches it.
        if (p >= start && p < end && states[(size_t)(p - start)] != STATE_MATCH) continue;
        const uint32_t first = it->second.first, other = it->second.second;
        const uint32_t s = first + other;
        const AlignmentVotes& v = votes[(size_t)(p - start0)];
        const uint32_t o = v.aligned + v.deleted + v.clipped;
        bool keep;
        // o / 2 is a whole-number division: with o = 5, support 3 passes as above 2.5 and support
        // 2 passes by the second test, while a single vote never passes that one.
        if (!paired || o <= half)
            keep = s > o / 2.0 || (s == o / 2 && s >= 2);
        else
            keep = s > half || (s == o / 2 && s >= 2) || ((first == 0 || other == 0) && s >= 2 && s >= n / 3.0);
        if (keep) {
            kept.insert(it->first);
            continue;
        }
        // The votes go to the nearest shorter insertion present, keeping the split by side. In an
        // unpaired family with o = 5, length 3 with 1 vote fails; length 1 with 2 votes is then
        // judged with 3 and kept. Without a shorter one the votes lapse.
        for (int l = len - 1; l >= 1; --l) {
            auto shorter = insertions.find({p, l});
            if (shorter == insertions.end()) continue;
            shorter->second.first += first;
            shorter->second.second += other;
            break;
        }
    }
}

void consensusStatesToCigar(const std::vector<uint8_t>& states, const InsertionSet& kept, int64_t start,
                            int64_t end, std::vector<uint32_t>& cigar, int /*initialOp*/) {
    uint32_t runLength = 0;
    uint8_t runState = 0;
    // Ends the current run, if there is one; a run length of 0 means that none is open.
    auto close = [&] {
        if (runLength) cigar.push_back(runLength << 4 | runState);
        runLength = 0;
    };
    for (int64_t p = start; p < end; ++p) {
        // An insertion stands before its position and splits the run: ten matches from 100 with
        // (105, 2) kept give 5M 2I 5M, the words 80, 33 and 80. If several lengths are kept at a
        // position, the search finds the shortest.
        auto ins = kept.lower_bound({(int)p, 0});
        if (ins != kept.end() && ins->first == p) {
            close();
            cigar.push_back((uint32_t)ins->second << 4 | 1);
        }
        const uint8_t s = states[(size_t)(p - start)];
        if (runLength && s != runState) close();
        runState = s;
        ++runLength;
    }
    close();
}

int UMI_RepeatingPatternCategory::getCategory(const char* s, int len) {
    // The check also protects c, which has room for three codes.
    if (!(len <= 3 && len > 0)) UMI_MODEL::assertionFailed("len <= 3 && len > 0");
    int c[3] = {0, 0, 0};
    for (int i = 0; i < len; ++i) {
        c[i] = codeOf(s[i]);
        if (c[i] == 4) return 0;
    }
    if (len == 1) return c[0] + 1;
    // Order does not matter: AC and CA both give 1 + 0 + 5 = 6. The range runs from 5 (AA) to 20
    // (TT).
    if (len == 2) return std::max(c[0], c[1]) + 4 * std::min(c[0], c[1]) + 5;
    // The three rotations are read as base-4 numbers and the smallest stands for the class: CAA
    // gives 16, 1 and 4, so category 22, the same as for ACA and AAC.
    const int r0 = 16 * c[0] + 4 * c[1] + c[2], r1 = 16 * c[1] + 4 * c[2] + c[0], r2 = 16 * c[2] + 4 * c[0] + c[1];
    return 21 + std::min(r0, std::min(r1, r2));
}

int markTandemRepeats(const char* s, int n, uint8_t* marks, int minLength, int u) {
    if (!(u <= 3 && u > 0)) UMI_MODEL::assertionFailed("len <= 3 && len > 0");
    if (n < u) return 0;
    // A run must have more copies than this, that is, reach minLength in whole units: for
    // minLength 7 and unit 2 it is 3, so 4 copies (8 bases) are needed.
    const int copies = (minLength - 1) / u;
    int marked = 0;
    int i = 0;
    while (i <= n - u) {
        if (!(i + 2 * u < n && memcmp(s + i, s + i + u, (size_t)u) == 0)) {
            ++i;
            continue;
        }
        const int r = i;
        int count = 1;
        while (r + count * u <= n - u && memcmp(s + r, s + r + count * u, (size_t)u) == 0) ++count;
        const int stop = r + count * u;
        if (count > copies) {
            // A partial copy after the last whole one belongs to the repeat: ACACACA with unit 2
            // has 3 copies and an extent of 7 bases.
            int extent = stop;
            while (extent - stop < u && extent < n && s[extent] == s[r + (extent - stop)]) ++extent;
            // A unit of one repeated base, such as AA, is a single-base repeat and is left to the
            // scan with unit 1.
            bool oneBase = u > 1;
            for (int k = 1; k < u; ++k) oneBase = oneBase && s[r + k] == s[r];
            if (!oneBase) {
                const uint8_t category = (uint8_t)UMI_RepeatingPatternCategory::getCategory(s + r, u);
                for (int k = r; k < extent; ++k) {
                    // Earlier marks stay, so the first scan to reach a base decides its category.
                    if (marks[k]) continue;
                    marks[k] = category;
                    ++marked;
                }
            }
        }
        // The scan resumes after the last whole copy, not after the partial one, whose bases may
        // open the next repeat.
        i = stop;
    }
    return marked;
}

int markRepeats(const char* bases, int length, uint8_t* marks, int minLength, int largestUnit) {
    int total = 0;
    // The units go upwards so that the shorter one wins where repeats overlap. A largestUnit above
    // 3 ends in the assertion of markTandemRepeats.
    for (int u = 1; u <= largestUnit; ++u) total += markTandemRepeats(bases, length, marks, minLength, u);
    return total;
}

int markReadRepeats(const ReadArray& reads, std::vector<uint8_t>& marks, int minLength, int largestUnit) {
    marks.clear();
    if (reads.empty()) return 0;
    const int length = reads[0]->len;
    marks.assign((size_t)length, 0);
    // (A read shorter than the first is scanned over its own length only.)
    for (const Read* r : reads) markRepeats(r->getBases(), std::min(r->len, length), marks.data(), minLength, largestUnit);
    // Counted afresh from the shared marks, which hold the union over the reads.
    int n = 0;
    for (uint8_t m : marks) n += m != 0;
    return n;
}

int mark_reads_common_repeating(const ReadArray& reads, const std::vector<std::pair<int, int>>& clips,
                                int64_t start, int64_t end, int consensusLength, const std::vector<unsigned char>& states,
                                const std::vector<unsigned int>& cigar, std::vector<unsigned char>& marks,
                                int minLength, int largestUnit) {
    // Consensus offsets of the window positions and of the insertions.
    const size_t width = end > start ? (size_t)(end - start) : 0;
    // Both lists keep their room on the thread for the next family's call.
    static thread_local std::vector<int> offsetAt;
    static thread_local std::vector<uint8_t> own;
    // -1 stays where the CIGAR does not reach; carry rejects it.
    offsetAt.assign(width, -1);
    std::map<std::pair<int, int>, int> insertionOffset;
    int64_t ref = start;
    int offset = 0;
    for (unsigned int word : cigar) {
        const uint32_t op = word & 0xf, len = word >> 4;
        if (op == 1) {
            insertionOffset[{(int)ref, (int)len}] = offset;
            offset += (int)len;
            continue;
        }
        const bool consumesRef = op == 0 || op == 2 || op == 3 || op == 7 || op == 8;
        const bool consumesRead = op == 0 || op == 4 || op == 7 || op == 8;
        if (!consumesRef && op != 4) continue;
        // Clips advance along the window too, unlike in a plain CIGAR, because the states lay them
        // on positions. From 100, 2S3M1D2M gives offsets 0 to 4 for 100 to 104, then 5 for the
        // deleted 105 as well as for 106, and 6 for 107.
        for (uint32_t k = 0; k < len; ++k, ++ref) {
            if (ref >= start && ref < end) offsetAt[(size_t)(ref - start)] = offset;
            if (consumesRead) ++offset;
        }
    }
    marks.assign(consensusLength > 0 ? (size_t)consensusLength : 0, 0);
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i];
        const char* bases = r->getBases();
        own.assign((size_t)r->len, 0);
        if (markRepeats(bases, r->len, own.data(), minLength, largestUnit) == 0) continue;
        // Moves the mark of read base q to consensus offset to, ignoring either one out of range,
        // unmarked bases and bases other than A, C, G and T.
        auto carry = [&](int q, int to) {
            if (q < 0 || q >= r->len || to < 0 || to >= consensusLength || !own[(size_t)q]) return;
            if (codeOf(bases[q]) == 4) return;
            marks[(size_t)to] = combineMark(marks[(size_t)to], own[(size_t)q]);
        };
        ReadBlock blk;
        r->initBlocks(blk, r->pos, r->end, BLOCK_MATCH | BLOCK_INS);
        while (r->nextBlock(blk)) {
            if (blk.kind == BLOCK_MATCH) {
                for (int64_t j = blk.rstart; j < (int64_t)blk.rend; ++j)
                    if (j >= start && j < end) carry(blk.qstart + (int)(j - blk.rstart), offsetAt[(size_t)(j - start)]);
                continue;
            }
            // Inserted bases have a place on the consensus only if it has an insertion of the same
            // position and length.
            auto ins = insertionOffset.find({(int)blk.rstart, blk.qend - blk.qstart});
            if (ins == insertionOffset.end()) continue;
            for (int k = 0; k < blk.qend - blk.qstart; ++k) carry(blk.qstart + k, ins->second + k);
        }
        if (i >= clips.size()) continue;
        int lead = 0, trail = 0;
        r->getSoftClips(lead, trail);
        auto carryClip = [&](int64_t from, int64_t to, int firstQuery) {
            for (int64_t j = from; j < to; ++j) {
                if (j < start || j >= end || (size_t)(j - start) >= states.size()) continue;
                // A read's clipped bases count only where the consensus is clipped as well.
                if (states[(size_t)(j - start)] != STATE_CLIP) continue;
                carry(firstQuery + (int)(j - from), offsetAt[(size_t)(j - start)]);
            }
        };
        // The clip length given may be shorter than the read's own, and the bases next to the
        // alignment are the ones used: with 8 clipped bases and a length of 5 at pos 100,
        // positions 95 to 99 take read bases 3 to 7.
        carryClip((int64_t)r->pos - clips[i].first, r->pos, lead - clips[i].first);
        carryClip(r->end, (int64_t)r->end + clips[i].second, r->len - trail);
    }
    int n = 0;
    for (unsigned char m : marks) n += m != 0;
    return n;
}

}  // namespace UMI_CONSENSUS
