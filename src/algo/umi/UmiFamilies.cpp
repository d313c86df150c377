// The consensus of UMI families: clusters split into families by barcode, each family ordered and named, its
// representative (or consensus) written with the MI, group-size and UMI tags, its other reads as duplicates.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/umi/BarcodeGrouping.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "base/Exception.h"
#include "base/Switches.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

bool inRange(int32_t pos, Locus from, Locus to) { return pos >= (int32_t)from && pos < (int32_t)to; }

// A copy of the read's record; with extra, room for that many more bytes of tags (no growth when they are put).
// A new data block holds just that: a window's copies live until it is written, two windows per engine, and the
// power-of-two blocks of bam_realloc_data would leave a third of them unused.
bam1_t* copyOf(const Read* r, size_t extra = 0) {
    bam1_t* b = takeOutputRecord();
    if (extra)
        if (const auto* br = dynamic_cast<const BAMRead*>(r)) {
            const size_t need = (size_t)br->bam.data_len + extra;
            if ((size_t)b->m_data < need || !b->data) {
                auto* d = need <= 0x7fffffff ? (uint8_t*)malloc(need) : nullptr;
                if (!d) {
                    bam_destroy(b);
                    throw std::bad_alloc();
                }
                free(b->data);
                b->data = d;
                b->m_data = (int32_t)need;
            }
        }
    r->toBam(b);
    return b;
}

void putString(bam1_t* b, const std::string& tag, const std::string& value) {
    if (tag.size() != 2) return;
    bam_aux_put(b, tag.c_str(), 'Z', (int)value.size() + 1, value.c_str());
}

// The family's UMI text (when retag is given) and MI put into a record, as putString of the two in the order
// umiFirst says would. In the common record, whose UMI tag holds a text of the same length and which has no MI
// yet, that is one walk over the fields: the text replaced in place, MI appended.
void putFamilyTags(bam1_t* b, const std::string& umiTag, const std::string* retag, const std::string& mi,
                   bool umiFirst) {
    auto oneByOne = [&] {
        if (retag && umiFirst) putString(b, umiTag, *retag);
        putString(b, "MI", mi);
        if (retag && !umiFirst) putString(b, umiTag, *retag);
    };
    if (!retag || umiTag.size() != 2 || umiTag == "MI" || b->l_aux <= 0) return oneByOne();
    uint8_t* p = bam_get_aux(b);
    uint8_t* const end = b->data + b->data_len;
    if (p + b->l_aux != end) return oneByOne();
    uint8_t* umiField = nullptr;
    long umiSize = 0;
    while (p < end) {
        const long n = bam_aux_field_size(p, end);
        if (n < 0) return oneByOne();
        if (p[0] == 'M' && p[1] == 'I') return oneByOne();
        if (!umiField && p[0] == (uint8_t)umiTag[0] && p[1] == (uint8_t)umiTag[1]) {
            umiField = p;
            umiSize = n;
        }
        p += n;
    }
    if (!umiField || umiSize != (long)retag->size() + 4) return oneByOne();
    umiField[2] = 'Z';
    memcpy(umiField + 3, retag->c_str(), retag->size() + 1);
    if (bam_aux_push(b, "MI", 'Z', (int)mi.size() + 1, mi.c_str()) < 0) throw std::bad_alloc();
}

void removeTag(bam1_t* b, const char* tag) {
    if (uint8_t* p = bam_aux_find(b, tag)) bam_aux_remove(b, p);
}

// A consensus record's MD and NM removed and MI put, as removeTag of the two and putString of MI in that order
// would, from one walk over its fields (its read-length BI and BD lie before the end, where MI mostly goes).
void finishConsensusTags(bam1_t* b, const std::string& mi) {
    static const char* const kTags[3] = {"MD", "NM", "MI"};
    uint8_t* at[3];
    if (!findAuxFields(b, kTags, 3, at)) {
        removeTag(b, "MD");
        removeTag(b, "NM");
        putString(b, "MI", mi);
        return;
    }
    // The later of the two removed first, so that the earlier one's place holds.
    uint8_t* later = at[0];
    uint8_t* earlier = at[1];
    if (later && earlier && later < earlier) std::swap(later, earlier);
    if (later) bam_aux_remove(b, later);
    if (earlier) bam_aux_remove(b, earlier);
    if (at[2])
        putString(b, "MI", mi);
    else
        bam_aux_push(b, "MI", 'Z', (int)mi.size() + 1, mi.c_str());
}

void appendLine(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendLine(std::string& text, const char* format, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    text += line;
}

inline BAMRead* keyRead(const ReadPair& p) { return p.first; }
inline BAMRead* keyRead(BAMRead* r) { return r; }
inline auto& entriesOf(PairedReadCluster& c) { return c.pairs; }
inline auto& entriesOf(SingleReadCluster& c) { return c.reads; }
inline const auto& entriesOf(const PairedReadCluster& c) { return c.pairs; }
inline const auto& entriesOf(const SingleReadCluster& c) { return c.reads; }

void groupFamilies(const BarcodeECCModelBase& model, const PairedReadCluster& c, PairedReadClusterArray& out,
                   MatchLog* log, thread_coop* pool) {
    model.groupPaired(c, out, log, pool);
}
void groupFamilies(const BarcodeECCModelBase& model, const SingleReadCluster& c, SingleReadClusterArray& out,
                   MatchLog* log, thread_coop* pool) {
    model.groupSingle(c, out, log, pool);
}

// A cluster's scores by read, ordered by read (stable, so that of a read listed twice its last score counts).
typedef std::vector<std::pair<Read*, int>> ScoreTable;

int scoreOf(const ScoreTable& scores, Read* r) {
    auto it = std::upper_bound(scores.begin(), scores.end(), r,
                               [](Read* key, const std::pair<Read*, int>& e) { return key < e.first; });
    if (it == scores.begin() || (it - 1)->first != r) return 0;
    return (it - 1)->second;
}

// Orders a family's members: by score (highest first, then name) when scores exist, else by name.
template <class Entry>
void orderMembers(std::vector<Entry>& members, const ScoreTable& scores, thread_coop* pool) {
    if (members.size() < 2) return;
    if (!scores.empty()) {
        std::vector<std::pair<int, Entry>> scored;
        scored.reserve(members.size());
        for (const Entry& e : members) scored.emplace_back(scoreOf(scores, keyRead(e)), e);
        if constexpr (std::is_same_v<Entry, ReadPair>)
            coop_sort(pool, scored.begin(), scored.end(), scoredPairLess);
        else
            coop_sort(pool, scored.begin(), scored.end(), scoredReadLess);
        for (size_t i = 0; i < members.size(); ++i) members[i] = scored[i].second;
    } else {
        if constexpr (std::is_same_v<Entry, ReadPair>)
            coop_sort(pool, members.begin(), members.end(), pairNameLess);
        else
            coop_sort(pool, members.begin(), members.end(), readNameLess);
    }
}

// Records made for a window copied into its store and queued (the caller holds the window's lock); those the
// store cannot take are queued as they are. What stays in made is each copied record, or null, for recycleMade.
void placeMade(OutputRecordStore& store, UmiOutputQueue& made, UmiOutputQueue& out) {
    for (auto& e : made) {
        bam1_t* copy = store.place(e.first);
        out.emplace_back(copy ? copy : e.first, e.second);
        e.first = copy ? e.first : nullptr;
    }
}

// The records copied go back to this thread's spares, for its next family.
void recycleMade(UmiOutputQueue& made) {
    for (auto& e : made) recycleOutputRecord(e.first);
    made.clear();
}

// Past this many records made, a family task waits for the window's lock to place them; below it, it places them
// only when the lock is free, and keeps them for a later family otherwise.
constexpr size_t kPlaceWaiting = 64;

// The part of a call that does not depend on the cluster kind.
template <class Cluster>
void consensusOne(UmiContext& uc, const std::deque<Cluster>& clusters, int first, int end, Locus outputStart,
                  Locus windowStart, Locus windowEnd, std::set<Read*>& used, UmiOutputQueue& out, std::mutex* lock,
                  thread_coop* pool) {
    constexpr bool paired = std::is_same_v<Cluster, PairedReadCluster>;
    const std::string prefix = uc.barcodeModel ? "UMI-" : "CSS-";
    const bool dump = uc.param.debug >= 10 && uc.param.debug % 10 == 1;
    const bool skipIndex = startupSwitches().skip_group_index != 0;
    const bool printMatches = startupSwitches().debug_tag_match_umi;
    ConsensusStat callStat;
    UmiOutputQueue local;
    // The kept reads leave `used` at the end; other calls only take reads out of it, so an empty set stays
    // empty and they need not be listed.
    bool anyUsed = false;
    {
        std::unique_lock<std::mutex> guard;
        if (lock) guard = std::unique_lock<std::mutex>(*lock);
        anyUsed = !used.empty();
    }
    // The reads the families keep: each family's own set, all of them listed for the end of the call.
    std::set<Read*> kept;
    std::vector<Read*> keptAll;
    // Containers of one cluster and one family, kept over the call so that their storage is reused.
    std::deque<Cluster> families;
    MatchLog log;
    ScoreTable scores;
    std::deque<bam1_t*> records;
    std::string name;
    typedef std::remove_const_t<std::remove_reference_t<decltype(entriesOf(clusters.front()))>> Entries;
    Entries startingCopy;
    for (int ci = first; ci < end; ++ci) {
        const Cluster& cluster = clusters[(size_t)ci];
        families.clear();
        scores.clear();
        const bool scored = !uc.consensusCaller && !cluster.scores.empty();
        if (scored && entriesOf(cluster).size() != cluster.scores.size())
            throw RuntimeError(paired ? "pc_orig.reads.size() == pc_orig.scores.size()"
                                      : "sc_orig.reads.size() == sc_orig.scores.size()");
        // The score table, made when a family of two or more members is ordered.
        auto scoreTable = [&]() -> const ScoreTable& {
            if (scored && scores.empty()) {
                for (size_t j = 0; j < cluster.scores.size(); ++j)
                    scores.emplace_back(keyRead(entriesOf(cluster)[j]), cluster.scores[j]);
                std::stable_sort(scores.begin(), scores.end(),
                                 [](const std::pair<Read*, int>& a, const std::pair<Read*, int>& b) {
                                     return a.first < b.first;
                                 });
            }
            return scores;
        };
        if (uc.barcodeModel) {
            groupFamilies(*uc.barcodeModel, cluster, families, &log, pool);
            for (const ReadAndEd& r : log) {
                if (!r.read || !inRange((int32_t)r.read->pos, windowStart, windowEnd)) continue;
                if (r.distance >= 1 && r.distance <= 10) callStat.necc[r.distance - 1] += 1;
                if (printMatches) fputs(r.text, stderr);
            }
            log.clear();
            if constexpr (!paired)
                if (uc.regroupSettings) regroupSingleClusters(*uc.regroupSettings, families, pool);
        } else {
            families.push_back(cluster);
        }
        const ReadGroup* rg = nullptr;
        if (!entriesOf(cluster).empty() && keyRead(entriesOf(cluster).front()))
            rg = keyRead(entriesOf(cluster).front())->rg;
        for (Cluster& family : families) {
            auto& members = entriesOf(family);
            if (members.empty()) continue;
            const size_t count = members.size();
            if (count > 1) orderMembers(members, scoreTable(), pool);
            BAMRead* firstRead = keyRead(members.front());
            name.assign(prefix).append(family.name);
            if (!skipIndex) name.append("-").append(firstRead->name ? firstRead->name : "");
            std::string debugText;
            if (dump) {
                appendLine(debugText, "cluster %s %d (%ld):\n", (prefix + family.name).c_str(), family.id, (long)count);
                for (const auto& m : members) {
                    if constexpr (paired)
                        appendLine(debugText, "%s\t%d\t%d\t%s\t%d\t%d\t%s\n", m.first->name, (int)m.first->pos,
                                   (int)m.first->flag, m.first->cigarString().c_str(), (int)m.second->pos,
                                   (int)m.second->flag, m.second->cigarString().c_str());
                    else
                        appendLine(debugText, "%s\t%d\t%d\t%s\n", m->name, (int)m->pos, (int)m->flag,
                                   m->cigarString().c_str());
                }
            }
            // A consensus caller may change the family; without one its members stay as they are.
            if (uc.consensusCaller) startingCopy = members;
            const Entries& startingMembers = uc.consensusCaller ? startingCopy : members;
            // Reads the paired stage makes (realigned mates); they live until the family is written.
            std::vector<Read*> newReads;
            ConsensusStat familyStat;
            const bool countSize = paired || !(firstRead->flag & 0x80);
            auto addFamilyStat = [&] {
                callStat += familyStat;
                if (countSize) callStat.groupSizeHist[(int32_t)count] += 1;
            };
            records.clear();
            kept.clear();
            bool counted = false, halfKnown = false;
            HalfFamilyMate halfMate;
            if ((int64_t)count < uc.param.min_reads) {
                addFamilyStat();
                counted = true;
            } else {
                if constexpr (paired) {
                    uc.pairedConsensusStage(family, name, records, &kept, familyStat, newReads);
                } else {
                    if (uc.duplexCaller)
                        uc.duplexConsensusSingle(family, name, records, familyStat);
                    else
                        uc.familyConsensusSingle(family, name, records, &kept, familyStat);
                    // Half of a family called apart whose ends' alignments are known at both: its record keeps
                    // its reads' alignment (unpolished), which the other end points at.
                    halfKnown = uc.halfFamilyMateOf(startingMembers, halfMate);
                    if (!halfKnown) uc.polishRecords(records);
                }
                // Without a caller the UMI text goes in with MI below (records outside the output are dropped;
                // the record shapes change only consensus records).
                if (uc.consensusCaller && uc.retagUmi && !family.text.empty())
                    for (bam1_t* b : records) putString(b, uc.param.umi_tag, family.text);
                if constexpr (paired)
                    uc.shapeConsensusRecords(true, family.pairs.front().first, family.pairs.front().second,
                                             nullptr, records, dump ? &debugText : nullptr);
                else
                    uc.shapeConsensusRecords(false, startingMembers.front(), nullptr, halfKnown ? &halfMate : nullptr,
                                             records, dump ? &debugText : nullptr);
            }
            const std::string* retag = uc.retagUmi && !family.text.empty() ? &family.text : nullptr;
            size_t written = 0;
            for (bam1_t* b : records) {
                if (!inRange(b->core.pos, outputStart, windowEnd)) {
                    bam_destroy(b);
                    continue;
                }
                if (uc.consensusCaller) {
                    finishConsensusTags(b, family.name);
                } else {
                    putFamilyTags(b, uc.param.umi_tag, retag, family.name, true);
                }
                local.emplace_back(b, rg);
                ++written;
            }
            if (!uc.rmdup) {
                const size_t tagRoom = 8 + family.name.size() + family.text.size();
                auto writeDuplicate = [&](Read* r) {
                    if (!r || kept.count(r) || !inRange((int32_t)r->pos, outputStart, windowEnd)) return;
                    bam1_t* b = copyOf(r, tagRoom);
                    b->core.flag |= 0x400;
                    putFamilyTags(b, uc.param.umi_tag, retag, family.name, false);
                    local.emplace_back(b, rg);
                    ++written;
                };
                for (const auto& m : startingMembers) {
                    if constexpr (paired) {
                        writeDuplicate(m.first);
                        writeDuplicate(m.second);
                    } else {
                        writeDuplicate(m);
                    }
                }
            }
            // The family's records go into the window's store soon after they are made, and the ones made here
            // go back to this thread's spares for the next family: its records are then made in the same few
            // blocks family after family, not taken from the heap and freed again.
            if (uc.outputStore && !local.empty()) {
                std::unique_lock<std::mutex> guard;
                if (lock) {
                    guard = std::unique_lock<std::mutex>(*lock, std::defer_lock);
                    if (local.size() >= kPlaceWaiting)
                        guard.lock();
                    else
                        guard.try_lock();
                }
                if (!lock || guard.owns_lock()) {
                    placeMade(*uc.outputStore, local, out);
                    if (guard.owns_lock()) guard.unlock();
                    recycleMade(local);
                }
            }
            if (written) {
                // A family below the minimum size was counted at the size test already.
                if (!counted) addFamilyStat();
                if (!debugText.empty()) fprintf(stderr, "%s\n", debugText.c_str());
            }
            if (!uc.rmdup && anyUsed) keptAll.insert(keptAll.end(), kept.begin(), kept.end());
            for (Read* r : newReads) delete r;
        }
    }
    std::unique_lock<std::mutex> guard;
    if (lock) guard = std::unique_lock<std::mutex>(*lock);
    for (Read* r : keptAll) used.erase(r);
    if (uc.outputStore) {
        placeMade(*uc.outputStore, local, out);
    } else {
        for (auto& e : local) out.push_back(e);
        local.clear();
    }
    uc.stat += callStat;
    if (guard.owns_lock()) guard.unlock();
    recycleMade(local);
}

}  // namespace

void UmiContext::familyConsensusPair(const PairedReadCluster& family, const std::string& name,
                                     std::deque<bam1_t*>& out, std::set<Read*>* kept, ConsensusStat& stat,
                                     int skipMerge) {
    const size_t mark = out.size();
    if (consensusCaller) callerConsensusPair(family, name, out, stat, skipMerge);
    if (!consensusCaller && !family.pairs.empty()) {
        // Duplicate marking without consensus: the first pair of the family order is its representative.
        for (BAMRead* r : {family.pairs.front().first, family.pairs.front().second}) {
            if (!r) continue;
            if (kept) kept->insert(r);
            out.push_back(copyOf(r, 32 + family.name.size() + family.text.size()));
        }
    }
    const std::string size = std::to_string(family.pairs.size());
    for (size_t i = mark; i < out.size(); ++i) putString(out[i], param.group_size_tag, size);
}

void UmiContext::familyConsensusSingle(const SingleReadCluster& family, const std::string& name,
                                       std::deque<bam1_t*>& out, std::set<Read*>* kept, ConsensusStat& stat) {
    const size_t mark = out.size();
    if (consensusCaller) callerConsensusSingle(family, name, out, stat);
    if (!consensusCaller && !family.reads.empty()) {
        BAMRead* r = family.reads.front();
        if (kept) kept->insert(r);
        out.push_back(copyOf(r, 32 + family.name.size() + family.text.size()));
    }
    if (param.duplex == 0) {
        const std::string size = std::to_string(family.reads.size());
        for (size_t i = mark; i < out.size(); ++i) putString(out[i], param.group_size_tag, size);
    }
}

void UmiContext::consensusOnePair(const PairedReadClusterArray& clusters, int first, int end, Locus outputStart,
                                  Locus windowStart, Locus windowEnd, std::set<Read*>& used, UmiOutputQueue& out,
                                  std::mutex* lock, thread_coop* pool) {
    consensusOne(*this, clusters, first, end, outputStart, windowStart, windowEnd, used, out, lock, pool);
}

void UmiContext::consensusOneSingle(const SingleReadClusterArray& clusters, int first, int end, Locus outputStart,
                                    Locus windowStart, Locus windowEnd, std::set<Read*>& used, UmiOutputQueue& out,
                                    std::mutex* lock, thread_coop* pool) {
    consensusOne(*this, clusters, first, end, outputStart, windowStart, windowEnd, used, out, lock, pool);
}
