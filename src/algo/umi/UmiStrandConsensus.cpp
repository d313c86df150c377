// The consensus records of one UMI family through the consensus callers: single-strand consensus of a paired
// or single-end family (mates merged when they overlap), duplex consensus (one per strand, then one across
// the strands), the paired stage around them, and the shapes of the records the family writes.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/dedup/DedupImpl.h"
#include "algo/umi/ErrorModel.h"
#include "algo/umi/UMIConsensusCaller.h"
#include "algo/umi/UMIErrorModel.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// A tag setting that isn't two characters long turns this tag off: nothing is written. The length
// passed counts the closing NUL, which a 'Z' field needs.
void putText(bam1_t* b, const std::string& tag, const std::string& value) {
    if (tag.size() != 2) return;
    bam_aux_put(b, tag.c_str(), 'Z', (int)value.size() + 1, value.c_str());
}

// True as soon as one pair has both mates and they overlap on opposite strands; pairs with a
// missing mate are skipped.
bool anyOverlap(const std::vector<std::pair<BAMRead*, BAMRead*>>& pairs) {
    for (const auto& p : pairs)
        if (p.first && p.second && readsOverlap(p.first, p.second, true)) return true;
    return false;
}

// Per-thread state records of the two strands of a duplex family.
std::vector<ConsensusLikelihoods>& strandStates(int strand) {
    // Callers get a reference to the thread's own list, so its contents outlive the family. A
    // strand's list has to be refilled or cleared before duplexCalls, which reads both lists
    // without being handed them, and on the same thread.
    static thread_local std::vector<ConsensusLikelihoods> lists[2];
    return lists[strand];
}

void adjustStates(const UMI_MODEL::ErrorModel* base, const UMI_MODEL::ErrorModel* indel,
                  std::vector<ConsensusLikelihoods>& list) {
    // Changes the states in place. Either model may be null and a state's arrays may be empty;
    // that part is then left as called.
    for (ConsensusLikelihoods& s : list) {
        if (base && !s.base.empty()) base->applyModel(s.base.data(), (int)s.base.size());
        if (indel && !s.indel.empty()) indel->applyModel(s.indel.data(), (int)s.indel.size());
    }
}

std::string countText(size_t a, size_t b) { return std::to_string(a) + "," + std::to_string(b); }

}  // namespace

void UmiContext::callerConsensusPair(const PairedReadCluster& family, const std::string& name,
                                     std::deque<bam1_t*>& out, ConsensusStat& stat, int skipMerge) {
    const std::pair<int64_t, int64_t> range(family.spanStart, family.spanEnd);
    // One overlapping pair is enough to merge the whole family. With three pairs of which one
    // overlaps, all six reads go into one list and one call; with none overlapping, or skipMerge
    // set, the three first and the three second mates are called apart.
    const bool merge = skipMerge == 0 && anyOverlap(family.pairs);
    // The thread's lists, kept from family to family (they would be made and grown for every one).
    static thread_local std::vector<Read*> listStore[2];
    std::vector<Read*>* const lists = listStore;
    // The lists still hold the previous family's read pointers; clearing drops these but keeps the
    // capacity.
    lists[0].clear();
    lists[1].clear();
    for (const auto& p : family.pairs) {
        if (merge) {
            lists[0].push_back(p.first);
            lists[0].push_back(p.second);
        } else {
            lists[0].push_back(p.first);
            lists[1].push_back(p.second);
        }
    }
    for (int l = 0; l < (merge ? 1 : 2); ++l) {
        const std::vector<Read*>& list = lists[l];
        if (list.empty()) continue;
        // The plain caller is the fallback, run only when the section-wise call returns false.
        // Both get the same name, range, reads and output.
        if (!consensus_with_Nsections(consensusCaller, name, range, list, out, stat))
            consensusCaller->callConsensus(name, range, list, nullptr, out, ConsensusCounters::single(stat), nullptr);
    }
}

void UmiContext::callerConsensusSingle(const SingleReadCluster& family, const std::string& name,
                                       std::deque<bam1_t*>& out, ConsensusStat& stat) {
    // The widest possible range, so the span sets no limit here, unlike the paired call, which
    // passes the family's own span.
    const std::pair<int64_t, int64_t> range(INT64_MIN, INT64_MAX);
    const std::vector<Read*> list(family.reads.begin(), family.reads.end());
    if (list.empty()) return;
    if (!consensus_with_Nsections(consensusCaller, name, range, list, out, stat))
        consensusCaller->callConsensus(name, range, list, nullptr, out, ConsensusCounters::single(stat), nullptr);
}

// ---- duplex ----------------------------------------------------------------------------------------------------

namespace {

// The duplex call over the strand records appended to out from mark on (count0 of strand A first): they are
// grouped (record j into group j mod count0), each carrying its own strand state, and replaced by one duplex
// record per group. The strand records of one thread's state lists are those of strands A and B.
void duplexCalls(const UMIConsensusCaller& caller, const std::string& name, const std::pair<int64_t, int64_t>& range,
                 std::deque<bam1_t*>& out, size_t mark, int k, int count0, int count1, ConsensusStat& stat,
                 const bam_header_t* header) {
    const int t = count0 + count1;
    std::vector<ConsensusLikelihoods>& a = strandStates(0);
    std::vector<ConsensusLikelihoods>& b = strandStates(1);
    // k is the number of duplex records to aim for. With no strand records k may be 0: there are
    // then no groups, and the loop's k > 0 test also keeps j % k from dividing by zero.
    std::vector<std::vector<BAMRead*>> groups((size_t)std::max(k, 0));
    std::vector<std::vector<ConsensusLikelihoods*>> states((size_t)std::max(k, 0));
    for (int j = 0; j < t && k > 0; ++j) {
        // Strand A's records must lie at mark and strand B's directly after them, so the two
        // counts have to match what the strand calls appended.
        bam1_t* raw = out[mark + (size_t)j];
        BAMRead* r = new BAMRead(raw, header, 0, BAMRead::kTakeData);
        // raw is gone from here on and r stands for the record; out keeps the stale pointer until
        // the resize below.
        bam_destroy(raw);
        // With two records per strand and k = 2, j = 0, 1, 2, 3 go to groups 0, 1, 0, 1, so the
        // first record of A meets the first of B and the second meets the second.
        const int g = j % k;
        groups[(size_t)g].push_back(r);
        ConsensusLikelihoods* s = nullptr;
        if (j < count0) {
            if ((size_t)j < a.size()) s = &a[(size_t)j];
        } else if ((size_t)(j - count0) < b.size()) {
            s = &b[(size_t)(j - count0)];
        }
        // Pushed even when null, so that states[g][i] always belongs to groups[g][i]. The pointers
        // lead into the thread's lists, which must not be resized until the calls below are done.
        states[(size_t)g].push_back(s);
    }
    // Has to come before the calls, which append the duplex records to the same queue.
    out.resize(mark);
    for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<Read*> reads(groups[g].begin(), groups[g].end());
        if (!reads.empty()) {
            // The group's first read decides for all of it: when it is unmapped, the call gets no
            // strand states.
            const bool unmapped = reads.front()->flag & 4;
            caller.callConsensus(name, range, reads, unmapped ? nullptr : &states[g], out,
                                 ConsensusCounters::duplex(stat), nullptr);
        }
        for (BAMRead* r : groups[g]) delete r;
    }
}

}  // namespace

// Splits the family by strand digit and returns 0 or 1 when only that strand has pairs, otherwise
// 2. Records already in out before mark belong to others and are not touched.
int UmiContext::duplexConsensusPair(const PairedReadCluster& family, const std::string& nameIn,
                                    std::deque<bam1_t*>& out, ConsensusStat& stat, int skipMerge) {
    const size_t mark = out.size();
    std::string name = nameIn;
    std::vector<std::pair<BAMRead*, BAMRead*>> strand[2], other;
    for (const auto& p : family.pairs) {
        // A missing tag (-1) or any digit other than 0 and 1 sends the pair to other.
        const int d = getTagDigit(p.first, param.umi_tag.c_str());
        if (d == 0 || d == 1)
            strand[d].push_back(p);
        else
            other.push_back(p);
    }
    if (!other.empty()) {
        stat.duplexHist[3] += 1;
        name += "-D2";
        // Without a usable digit, the read 1 flag of the pair's first read picks the strand: set
        // gives 0, clear gives 1.
        for (const auto& p : other) strand[(p.first->flag & 0x40) ? 0 : 1].push_back(p);
    }
    // Counted after the undigited pairs were shared out, and in pairs, not reads: three on strand
    // 0 and two on strand 1 give "3,2".
    const std::string sizes = countText(strand[0].size(), strand[1].size());
    int result;
    // True when exactly one strand has pairs. There is nothing to combine across strands then, so
    // the family takes the ordinary consensus path under a name ending in -D0 or -D1.
    if (strand[0].empty() != strand[1].empty()) {
        const int s = strand[0].empty() ? 1 : 0;
        PairedReadCluster one;
        one.id = family.id;
        one.name = family.name;
        one.text = family.text;
        one.spanStart = family.spanStart;
        one.spanEnd = family.spanEnd;
        one.scores = family.scores;
        one.pairs = strand[s];
        familyConsensusPair(one, name + "-D" + std::to_string(s), out, nullptr, stat, skipMerge);
        for (size_t i = mark; i < out.size(); ++i) putText(out[i], param.group_size_tag, sizes);
        result = s;
    } else {
        const std::pair<int64_t, int64_t> range(family.spanStart, family.spanEnd);
        // Decided once over both strands, so that both are called with the same merge setting and
        // their records can be matched by position in duplexCalls.
        const int m = skipMerge ? 0 : anyOverlap(family.pairs) ? 1 : 0;
        int count[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            std::vector<std::pair<Read*, Read*>> pairs(strand[i].begin(), strand[i].end());
            const size_t before = out.size();
            count[i] = pairs.empty() ? 0
                                     : consensusCaller->consensusPairOverlap(name + "-D" + std::to_string(i), range,
                                                                             pairs, m, out,
                                                                             ConsensusCounters::single(stat),
                                                                             &strandStates(i));
            // No call refills the list of an empty strand, so the states of an earlier family
            // would otherwise remain in it.
            if (pairs.empty()) strandStates(i).clear();
            for (size_t j = before; j < out.size(); ++j)
                putText(out[j], param.group_size_tag, std::to_string(strand[i].size()));
        }
        const UMI_MODEL::ErrorModel* X = duplexBaseModel ? duplexBaseModel->getErrorModel(2, 0) : nullptr;
        const UMI_MODEL::ErrorModel* Y = duplexIndelModel ? duplexIndelModel->getErrorModel(2, 0) : nullptr;
        // Must precede duplexCalls, which hands these same states on by pointer.
        adjustStates(X, Y, strandStates(0));
        adjustStates(X, Y, strandStates(1));
        const bam_header_t* h = family.pairs.empty() ? nullptr : family.pairs.front().first->header;
        // When strand 0 gave no record, strand 1's count sets the number of groups, so its records
        // still each get a group of their own.
        duplexCalls(*duplexCaller, name, range, out, mark, count[0] > 0 ? count[0] : count[1], count[0], count[1], stat, h);
        for (size_t i = mark; i < out.size(); ++i) putText(out[i], param.group_size_tag, sizes);
        result = 2;
    }
    // Slots 0, 1 and 2 count families whose digits were all usable; with any undigited pair the
    // family counts in 31 (one strand) or 32 instead, besides slot 3 above.
    stat.duplexHist[other.empty() ? result : result == 2 ? 32 : 31] += 1;
    return result;
}

int UmiContext::duplexConsensusSingle(const SingleReadCluster& family, const std::string& nameIn,
                                      std::deque<bam1_t*>& out, ConsensusStat& stat) {
    const size_t mark = out.size();
    std::string name = nameIn;
    std::vector<BAMRead*> strand[2], other;
    for (BAMRead* r : family.reads) {
        const int d = getTagDigit(r, param.umi_tag.c_str());
        if (d == 0 || d == 1)
            strand[d].push_back(r);
        else
            other.push_back(r);
    }
    if (!other.empty()) {
        name += "-D2";
        for (BAMRead* r : other) {
            int s = (r->flag & 0x40) ? 0 : 1;
            const bam1_core_t& c = r->bam.core;
            // Swaps the strand when the mate starts earlier, so both ends of a template agree.
            // Read 1 at 500 with its mate at 200 goes from 0 to 1, and that mate, a read 2 whose
            // own mate lies later, stays at 1.
            if ((r->flag & 1) && (c.mtid < c.tid || (c.mtid == c.tid && c.mpos < c.pos))) s = 1 - s;
            strand[s].push_back(r);
        }
    }
    const std::string sizes = countText(strand[0].size(), strand[1].size());
    int result;
    if (strand[0].empty() != strand[1].empty()) {
        const int s = strand[0].empty() ? 1 : 0;
        SingleReadCluster one;
        one.id = family.id;
        one.name = family.name;
        one.text = family.text;
        one.pos = family.pos;
        one.scores = family.scores;
        one.reads = strand[s];
        familyConsensusSingle(one, name + "-D" + std::to_string(s), out, nullptr, stat);
        result = s;
    } else {
        const std::pair<int64_t, int64_t> range(INT64_MIN, INT64_MAX);
        int count[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            std::vector<ConsensusLikelihoods>& list = strandStates(i);
            // The call below fills one state through &list[0], so the element must exist first.
            list.resize(1);
            const std::vector<Read*> reads(strand[i].begin(), strand[i].end());
            count[i] = consensusCaller->callConsensus(name + "-D" + std::to_string(i), range, reads, nullptr, out,
                                                      ConsensusCounters::single(stat), &list[0]);
            // A strand without a record must not leave a state behind.
            if (count[i] == 0) list.clear();
        }
        const UMI_MODEL::ErrorModel* X = duplexBaseModel ? duplexBaseModel->getErrorModel(2, 0) : nullptr;
        const UMI_MODEL::ErrorModel* Y = duplexIndelModel ? duplexIndelModel->getErrorModel(2, 0) : nullptr;
        adjustStates(X, Y, strandStates(0));
        adjustStates(X, Y, strandStates(1));
        // Both strands form one group.
        const int t = count[0] + count[1];
        const bam_header_t* h = family.reads.empty() ? nullptr : family.reads.front()->header;
        if (t > 0) duplexCalls(*duplexCaller, name, range, out, mark, 1, count[0], count[1], stat, h);
        result = 2;
    }
    for (size_t i = mark; i < out.size(); ++i) putText(out[i], param.group_size_tag, sizes);
    // A family led by a second read (0x80) is left out of the histogram, so two ends called as
    // separate families are not both counted.
    if (!family.reads.empty() && !(family.reads.front()->flag & 0x80))
        stat.duplexHist[other.empty() ? result : result == 2 ? 32 : 31] += 1;
    return result;
}
