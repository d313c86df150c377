/*
 * Gathers a family's reads and derives their consensus alignment on demand. The reset step stores
 * the read pointers and drops earlier results; prepare then spans one window over the reads,
 * tallies their alignment votes in it, and turns those into states and a CIGAR. The resulting
 * consensus length doubles as the marker that this work is done.
 */
#include "algo/umi/TrainingDatum.h"

#include <algorithm>

#include "readdata/reads/Read.h"

namespace UMI_MODEL {

std::pair<int, int> softClipLengths(const uint32_t* cigar, int n) {
    int i = 0, j = n - 1;
    while (i < n && (cigar[i] & 0xf) == 5) ++i;
    while (j >= i && (cigar[j] & 0xf) == 5) --j;
    std::pair<int, int> clip(0, 0);
    if (i <= j && (cigar[i] & 0xf) == 4) clip.first = (int)(cigar[i] >> 4);
    // Needing j > i keeps a lone soft clip from counting twice: 5S gives (5, 0), 2H3S90M4S gives
    // (3, 4).
    if (j > i && (cigar[j] & 0xf) == 4) clip.second = (int)(cigar[j] >> 4);
    return clip;
}

UMIErrorModel::DatumWithReads::DatumWithReads(const ErrorModelParam* owner, const std::vector<Read*>& reads)
    : owner(owner) {
    reset(owner, reads);
}

void UMIErrorModel::DatumWithReads::reset(const ErrorModelParam* newOwner, const std::vector<Read*>& newReads) {
    owner = newOwner;
    reads.assign(newReads.begin(), newReads.end());
    // The first read decides for the family; 0x40 wins if both bits are set.
    readflag_ = reads.empty() ? 0 : reads[0]->flag & 0x40 ? 1 : reads[0]->flag & 0x80 ? 2 : 0;
    start = end = 0;
    clips.clear();
    states.clear();
    cigar.clear();
    insertions.clear();
    repeatMask.clear();
    consLen = 0;
}

void UMIErrorModel::DatumWithReads::prepare() {
    if (consLen > 0) return;
    start = 0xffffffffll;
    end = 0;
    clips.assign(reads.size(), {0, 0});
    for (size_t i = 0; i < reads.size(); ++i) {
        const Read* r = reads[i];
        clips[i] = softClipLengths(r->cigar, r->n_cigar);
        // Clipped bases widen the window: pos 100 with 5 leading clipped bases gives 95.
        start = std::min(start, (int64_t)r->pos - clips[i].first);
        end = std::max(end, (int64_t)r->end + clips[i].second);
    }
    // Without reads, end stays 0 below the initial start, so consLen remains 0.
    if (end <= start) return;
    // The votes' room is the thread's, for the families after this one.
    static thread_local std::vector<UMI_CONSENSUS::AlignmentVotes> votes;
    UMI_CONSENSUS::InsertionTable table;
    UMI_CONSENSUS::tallyAlignmentVotes(reads, clips, start, end, votes, table);
    states.clear();
    insertions.clear();
    UMI_CONSENSUS::buildConsensusStates(reads, votes, table, start, end, states, insertions);
    cigar.clear();
    if (end > start) UMI_CONSENSUS::consensusStatesToCigar(states, insertions, start, end, cigar, 0);
    consLen = 0;
    for (uint32_t w : cigar) {
        const uint32_t op = w & 0xf;
        // Counts operations that consume read bases: 3S10M2D5M gives 18, the deletion adding
        // nothing.
        if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) consLen += (int32_t)(w >> 4);
    }
    repeatMask.clear();
    if (consLen > 0 && owner && owner->max_rep_unit_len > 0)
        UMI_CONSENSUS::mark_reads_common_repeating(reads, clips, start, end, consLen, states, cigar, repeatMask,
                                                   owner->rep_len_thresh, owner->max_rep_unit_len);
}

}  // namespace UMI_MODEL
