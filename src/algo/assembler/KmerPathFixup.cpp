// Raising k on the path graph: the graph at k+1 is built from the graph at k and the k-mer occurrence lists,
// without threading the reads again. Every old path keeps its bases; its first and last (k+1)-mers become the
// new nodes; at each old node the new nodes are joined in pairs (one in-path, one out-path) where the reference
// or enough reads pass through the old k-mer with the same bases on both sides.
#include "algo/assembler/MultiKmerAssembler.h"

#include "base/Timer.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using GRAPH::KmerNode;
using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;
using GRAPH::KmerThreadingInfo;

// Base classes: A 0, C 1, G 2, T 3 (either case), the pad base Z 5, anything else 4.
constexpr std::array<uint8_t, 256> makeBaseClasses() {
    std::array<uint8_t, 256> t{};
    for (auto& c : t) c = 4;
    t['A'] = t['a'] = 0;
    t['C'] = t['c'] = 1;
    t['G'] = t['g'] = 2;
    t['T'] = t['t'] = 3;
    t['Z'] = t['z'] = 5;
    return t;
}
constexpr std::array<uint8_t, 256> kBaseClass = makeBaseClasses();
inline int baseClass(char c) { return kBaseClass[(uint8_t)c]; }

// Where a new node's K bases lie: in one of the old path sequences (now held by a new path, or still by the old
// graph for a path that became a single node).
struct NodeBases {
    const std::string* seq = nullptr;
    size_t offset = 0;
    const char* data() const { return seq->data() + offset; }
};

// Working storage of the k steps, kept per thread so that the steps of an attempt (and the attempts after it)
// reuse the room of the ones before.
struct FixupScratch {
    std::vector<bool> tip;              // per old path
    std::vector<int> newStart, newEnd;  // per old path: its new start and end node
    // Per old path: the class of the first base of its new end node and of the last base of its new start node.
    std::vector<uint8_t> endHead, startTail;
    std::vector<NodeBases> bases;       // per new node
    // Per old node.
    std::vector<int> inList, outList;
    std::vector<uint8_t> flags;         // nIn x nOut link flags: 1 reads, 2 reference, 4 forced
    std::vector<int64_t> counts;        // nIn x nOut read counts
    std::vector<size_t> need;           // entries of each new list: nIn, then nOut
    std::vector<std::pair<int32_t, int32_t>> sides;  // per occurrence: its in-path and out-path index (-1 none)
    std::vector<std::vector<KmerThreadingInfo::Occurrence>*> lists;  // the new lists: nIn, then nOut
    std::vector<uint8_t> unused;        // per new list: its node is merged away after this step
    std::vector<std::vector<KmerThreadingInfo::Occurrence>*> targets;
    std::string linkSeq;
    bool refEndHere = false;            // the reference window's first or last k-mer is at the current old node
};

struct Fixup {
    KmerPathGraph& prev;
    KmerPathGraph& next;
    std::vector<HaplotypeInfo>& extraHaps;
    const bool nearMax, debug, complexity, removeIsoPaths, loop;
    const MultiKmerAssembler::PruneParam& model;
    const int K;
    FixupScratch& scratch;

    std::vector<bool>& tip = scratch.tip;
    std::vector<int>& newStart = scratch.newStart;
    std::vector<int>& newEnd = scratch.newEnd;
    std::vector<NodeBases>& bases = scratch.bases;
    std::vector<int>& inList = scratch.inList;
    std::vector<int>& outList = scratch.outList;
    std::vector<uint8_t>& flags = scratch.flags;
    std::vector<int64_t>& counts = scratch.counts;

    int newNode(bool isRef, const std::string& seq, size_t offset) {
        KmerNode& n = next.kmers.emplace_back();
        n.is_ref = isRef;
        bases.push_back({&seq, offset});
        return (int)next.kmers.size() - 1;
    }

    void addLowerPaths();
    const char* connect(int x);
    const char* takeReferenceOccurrences(int x, const int* inOf, const int* outOf);
    void classifyReads(int x, const int* inOf, const int* outOf);
    void placeReads(int x);
    void classify(const KmerThreadingInfo& occ, size_t nIn, size_t nOut, const int* inOf, const int* outOf,
                  bool countPairs);
    void link(int x);
    void retireIsolated();
};

void Fixup::addLowerPaths() {
    static TimerStats* const stats = getTimer("kmerpath_add_lower_path");
    ScopedTimer timer(stats, true);
    const size_t n = prev.paths.size();
    bases.clear();
    tip.assign(n, false);
    newStart.assign(n, -1);
    newEnd.assign(n, -1);
    std::vector<uint8_t>& endHead = scratch.endHead;
    std::vector<uint8_t>& startTail = scratch.startTail;
    endHead.resize(n);
    startTail.resize(n);
    for (size_t i = 0; i < n; i++) {
        KmerPath& p = prev.paths[i];
        if (p.not_valid) continue;
        const int L = (int)p.seq.size();
        const KmerNode& oldStart = prev.kmers[p.start_kmer_id];
        const KmerNode& oldEnd = prev.kmers[p.end_kmer_id];
        if (L < 2 * K - 1 && (oldStart.in_paths.empty() || oldEnd.out_paths.empty())) {
            tip[i] = true;
            if (debug) fprintf(stderr, "prevPath %d is a tip, len=%d.\n", (int)i, L);
        }
        endHead[i] = (uint8_t)baseClass(p.seq[(size_t)(L - K)]);
        startTail[i] = (uint8_t)baseClass(p.seq[(size_t)(K - 1)]);
        if (L == K) {
            int v = newNode(p.is_ref, p.seq, 0);
            next.kmers[v].is_ref_start = oldStart.is_ref_start;
            next.kmers[v].is_ref_end = oldEnd.is_ref_end;
            newStart[i] = newEnd[i] = v;
        } else {
            int s = (int)next.kmers.size(), e = s + 1;
            next.kmers.resize(next.kmers.size() + 2);
            next.kmers[s].is_ref = next.kmers[e].is_ref = p.is_ref;
            next.kmers[s].is_ref_start = oldStart.is_ref_start;
            next.kmers[e].is_ref_end = oldEnd.is_ref_end;
            next.addPath(s, e, p.seq, p.is_ref);
            const std::string& moved = next.paths.back().seq;
            bases.push_back({&moved, 0});
            bases.push_back({&moved, moved.size() - (size_t)K});
            newStart[i] = s;
            newEnd[i] = e;
        }
        if (p.start_kmer_id == prev.ref_source && p.is_ref) {
            next.ref_source = newStart[i];
            if (p.end_kmer_id == prev.ref_sink) next.ref_sink = newEnd[i];
        } else if (p.end_kmer_id == prev.ref_sink && p.is_ref) {
            next.ref_sink = newEnd[i];
        }
    }
    if (debug) {
        fputs("After kmerpth add path:\n", stderr);
        next.dump(stderr);
    }
}

// Joins the new nodes around old node x. inOf[c] (outOf[c]) is the index of the in-path (out-path) whose base
// just before (after) x has class c, or -1.
const char* Fixup::connect(int x) {
    const KmerNode& X = prev.kmers[x];
    const size_t nIn = X.in_paths.size(), nOut = X.out_paths.size();
    int inOf[6], outOf[6];
    for (int c = 0; c < 6; c++) inOf[c] = outOf[c] = -1;
    for (size_t b = 0; b < nIn; b++) inOf[scratch.endHead[X.in_paths[b]]] = (int)b;
    for (size_t c = 0; c < nOut; c++) outOf[scratch.startTail[X.out_paths[c]]] = (int)c;
    flags.assign(nIn * nOut, 0);
    scratch.refEndHere = false;
    if (X.is_ref && X.ref_occ != -1)
        if (const char* failed = takeReferenceOccurrences(x, inOf, outOf)) return failed;
    if (X.read_occ != -1) classifyReads(x, inOf, outOf);
    if (complexity && x != prev.ref_source && x != prev.ref_sink && (nIn == 1 || nOut == 1))
        for (uint8_t& f : flags) f |= 4;
    if (X.read_occ != -1) placeReads(x);
    link(x);
    return nullptr;
}

// One new occurrence list per in-path, then per out-path, each with room for exactly the entries counted for it
// (need: nIn counts, then nOut). A recycled list much larger than its new use is released first, so that the
// lists of a long run of k-mer steps hold about what they carry instead of the most they ever carried.
// A list marked in unused (null: none) stays empty.
void takeLists(KmerPathGraph& next, size_t nIn, size_t nOut, std::vector<int>& inList, std::vector<int>& outList,
               const std::vector<size_t>& need, std::vector<std::vector<KmerThreadingInfo::Occurrence>*>& lists,
               const uint8_t* unused) {
    inList.resize(nIn);
    outList.resize(nOut);
    for (int& i : inList) i = next.takeOccurrenceList();
    for (int& i : outList) i = next.takeOccurrenceList();
    lists.resize(nIn + nOut);
    auto size = [&](int id, size_t n, bool skip) {
        std::vector<KmerThreadingInfo::Occurrence>& v = next.occurrences[id].occurrences;
        if (skip) n = 0;
        if (v.capacity() > 2 * n + 64) std::vector<KmerThreadingInfo::Occurrence>().swap(v);
        v.reserve(n);
        return &v;
    };
    for (size_t b = 0; b < nIn; b++) lists[b] = size(inList[b], need[b], unused && unused[b]);
    for (size_t c = 0; c < nOut; c++) lists[nIn + c] = size(outList[c], need[nIn + c], unused && unused[nIn + c]);
}

// Where each occurrence of x's k-mer (a list of the old graph) goes: the index of the in-path whose base before
// x is the base before the occurrence, and of the out-path likewise after it (-1: none; both -1 for an
// occurrence not wholly inside its sequence's usable bases, which is skipped). Counts the entries of each new
// list into need and, with countPairs, the occurrences of each in-path and out-path pair into counts.
void Fixup::classify(const KmerThreadingInfo& occ, size_t nIn, size_t nOut, const int* inOf, const int* outOf,
                     bool countPairs) {
    std::vector<size_t>& need = scratch.need;
    std::vector<std::pair<int32_t, int32_t>>& sides = scratch.sides;
    need.assign(nIn + nOut, 0);
    sides.resize(occ.occurrences.size());
    const int k = prev.k;
    for (size_t i = 0; i < occ.occurrences.size(); i++) {
        const KmerThreadingInfo::Occurrence& o = occ.occurrences[i];
        const GRAPH::ReadSequence& s = *o.sequence;
        const int pos = o.position, last = pos + k;
        int b = -1, c = -1;
        if (pos >= s.start && last <= s.stop) {
            if (pos > s.start) {
                b = inOf[baseClass(s.bases[pos - 1])];
                if (b >= 0) need[b]++;
            }
            if (last < s.stop) {
                c = outOf[baseClass(s.bases[last])];
                if (c >= 0) {
                    need[nIn + c]++;
                    if (countPairs && b >= 0) counts[(size_t)b * nOut + c]++;
                }
            }
        }
        sides[i] = {b, c};
    }
}

const char* Fixup::takeReferenceOccurrences(int x, const int* inOf, const int* outOf) {
    const KmerNode& X = prev.kmers[x];
    const size_t nIn = X.in_paths.size(), nOut = X.out_paths.size();
    const int k = prev.k;
    const KmerThreadingInfo& occ = prev.occurrences[X.ref_occ];
    classify(occ, nIn, nOut, inOf, outOf, false);
    takeLists(next, nIn, nOut, inList, outList, scratch.need, scratch.lists, nullptr);
    std::vector<KmerThreadingInfo::Occurrence>* const* lists = scratch.lists.data();
    for (size_t i = 0; i < occ.occurrences.size(); i++) {
        const KmerThreadingInfo::Occurrence& o = occ.occurrences[i];
        const GRAPH::ReadSequence& s = *o.sequence;
        const int pos = o.position, last = pos + k;
        if (pos < s.start || last > s.stop) continue;
        const int b = scratch.sides[i].first, c = scratch.sides[i].second;
        if (pos > s.start) {
            if (b >= 0)
                lists[b]->push_back({&s, pos - 1});
            else if (last == s.stop)
                return "in_idx >= 0";
        }
        if (last < s.stop) {
            if (c >= 0) {
                lists[nIn + c]->push_back({&s, pos});
                if (b >= 0) flags[(size_t)b * nOut + c] |= 2;
            } else if (pos == s.start) {
                return "out_idx >= 0";
            }
        }
        // The reference window's first and last k-mer: the reference must go on along some path.
        if (pos == s.start || last == s.stop) scratch.refEndHere = true;
        if (pos == s.start) {
            if (c < 0) return "out_idx >= 0";
            next.ref_source = newStart[X.out_paths[c]];
        }
        if (last == s.stop) {
            if (b < 0) return "in_idx >= 0";
            next.ref_sink = newEnd[X.in_paths[b]];
        }
    }
    for (size_t b = 0; b < nIn; b++)
        if (!lists[b]->empty()) next.kmers[newEnd[X.in_paths[b]]].ref_occ = inList[b];
    for (size_t c = 0; c < nOut; c++)
        if (!lists[nIn + c]->empty()) next.kmers[newStart[X.out_paths[c]]].ref_occ = outList[c];
    return nullptr;
}

// Counts the reads through x per in-path and out-path pair and sets the read link flags from them.
void Fixup::classifyReads(int x, const int* inOf, const int* outOf) {
    const KmerNode& X = prev.kmers[x];
    const size_t nIn = X.in_paths.size(), nOut = X.out_paths.size();
    counts.assign(nIn * nOut, 0);
    classify(prev.occurrences[X.read_occ], nIn, nOut, inOf, outOf, true);
    // A pair carrying too small a share of the reads through x, by a binomial test at the model's allele
    // fraction, is treated as an error. Tips count as extra trials: a short dead end is weaker evidence.
    if (model.localPrune && nIn != 0 && nOut != 0 && !loop) {
        if (debug) {
            fprintf(stderr, "PrevKmer %d in_out_readcnt : ", x);
            for (int64_t n : counts) fprintf(stderr, "%d ", (int)n);
        }
        int64_t total = 0;
        for (int64_t n : counts) total += n;
        if (total != 0)
            for (size_t b = 0; b < nIn; b++) {
                int t = tip[X.in_paths[b]] ? 1 : 0;
                for (size_t c = 0; c < nOut; c++) {
                    t += tip[X.out_paths[c]] ? 1 : 0;
                    int64_t& n = counts[b * nOut + c];
                    if (model.isLowSupport(total, n, t)) n = 0;
                }
            }
        if (debug) {
            fputs(" After localPrune : ", stderr);
            for (int64_t n : counts) fprintf(stderr, "%d ", (int)n);
            fputc('\n', stderr);
        }
    }
    if (nIn != 0)
        for (size_t i = 0; i < counts.size(); i++)
            if (counts[i] != 0) flags[i] |= 1;
}

// Hands the reads through x (classified by classifyReads) on to the new nodes around x, once every link flag
// at x is known. A new node that ends up with exactly one link and its own path (not a one-k-mer path, whose
// other side is linked elsewhere) is merged into a path after this step and never read from again: its list is
// taken but left empty. Away from the reference window's ends only, which the merge leaves alone.
void Fixup::placeReads(int x) {
    const KmerNode& X = prev.kmers[x];
    const size_t nIn = X.in_paths.size(), nOut = X.out_paths.size();
    std::vector<uint8_t>& unused = scratch.unused;
    unused.assign(nIn + nOut, 0);
    if (x != prev.ref_source && x != prev.ref_sink && !scratch.refEndHere) {
        for (size_t b = 0; b < nIn; b++) {
            const int pid = X.in_paths[b];
            if (newStart[pid] == newEnd[pid]) continue;
            int links = 0;
            for (size_t c = 0; c < nOut; c++) links += flags[b * nOut + c] != 0;
            unused[b] = links == 1;
        }
        for (size_t c = 0; c < nOut; c++) {
            const int pid = X.out_paths[c];
            if (newStart[pid] == newEnd[pid]) continue;
            int links = 0;
            for (size_t b = 0; b < nIn; b++) links += flags[b * nOut + c] != 0;
            unused[nIn + c] = links == 1;
        }
    }
    const std::vector<size_t>& need = scratch.need;
    takeLists(next, nIn, nOut, inList, outList, need, scratch.lists, unused.data());
    // Targets by in-path index + 1 (0: no in-path), then by out-path index + 1; null: not kept.
    std::vector<std::vector<KmerThreadingInfo::Occurrence>*>& lists = scratch.lists;
    std::vector<std::vector<KmerThreadingInfo::Occurrence>*>& target = scratch.targets;
    target.assign(nIn + nOut + 2, nullptr);
    for (size_t b = 0; b < nIn; b++)
        if (!unused[b]) target[b + 1] = lists[b];
    for (size_t c = 0; c < nOut; c++)
        if (!unused[nIn + c]) target[nIn + 2 + c] = lists[nIn + c];
    std::vector<KmerThreadingInfo::Occurrence>** in = target.data();
    std::vector<KmerThreadingInfo::Occurrence>** out = target.data() + nIn + 1;
    const KmerThreadingInfo& occ = prev.occurrences[X.read_occ];
    for (size_t i = 0; i < occ.occurrences.size(); i++) {
        const int b = scratch.sides[i].first, c = scratch.sides[i].second;
        const KmerThreadingInfo::Occurrence& o = occ.occurrences[i];
        if (std::vector<KmerThreadingInfo::Occurrence>* l = in[b + 1]) l->push_back({o.sequence, o.position - 1});
        if (std::vector<KmerThreadingInfo::Occurrence>* l = out[c + 1]) l->push_back({o.sequence, o.position});
    }
    // A node's list index is set as if the list were filled.
    for (size_t b = 0; b < nIn; b++)
        if (need[b] != 0) next.kmers[newEnd[X.in_paths[b]]].read_occ = inList[b];
    for (size_t c = 0; c < nOut; c++)
        if (need[nIn + c] != 0) next.kmers[newStart[X.out_paths[c]]].read_occ = outList[c];
}

// A link path spells the in-path's last K bases and the base after x: K+1 bases.
void Fixup::link(int x) {
    const KmerNode& X = prev.kmers[x];
    const size_t nIn = X.in_paths.size(), nOut = X.out_paths.size();
    std::string& seq = scratch.linkSeq;
    for (size_t b = 0; b < nIn; b++)
        for (size_t c = 0; c < nOut; c++) {
            const uint8_t f = flags[b * nOut + c];
            if (f == 0) continue;
            const int from = newEnd[X.in_paths[b]], to = newStart[X.out_paths[c]];
            seq.assign(bases[from].data(), (size_t)K);
            seq += bases[to].data()[K - 1];
            next.addPath(from, to, seq, (f & 2) != 0);
            if (debug) fprintf(stderr, "link vertex %d to %d with flag %d\n", from, to, f);
        }
}

void Fixup::retireIsolated() {
    static TimerStats* const stats = getTimer("kmerpath_merge");
    ScopedTimer timer(stats, true);
    next.mergeLinearChains();
    for (size_t i = 0; i < next.kmers.size(); i++) {
        KmerNode& n = next.kmers[i];
        if (n.not_valid || !n.in_paths.empty() || !n.out_paths.empty()) continue;
        std::string kmer(bases[i].data(), (size_t)K);
        if (debug) fprintf(stderr, "remove iso kmer : %s\n", kmer.c_str());
        if (nearMax) extraHaps.push_back(HaplotypeInfo{0, std::move(kmer), false, false, false});
        n.not_valid = 1;
    }
    if (removeIsoPaths)
        for (size_t i = 0; i < next.paths.size(); i++) {
            KmerPath& p = next.paths[i];
            if (p.is_ref || p.not_valid) continue;
            KmerNode& head = next.kmers[p.start_kmer_id];
            KmerNode& tail = next.kmers[p.end_kmer_id];
            assemblerCheck(!head.not_valid, "!head.not_valid");
            assemblerCheck(!tail.not_valid, "!tail.not_valid");
            if (!head.in_paths.empty() || head.out_paths.size() != 1 || !tail.out_paths.empty() ||
                tail.in_paths.size() != 1 || head.is_ref || tail.is_ref)
                continue;
            extraHaps.push_back(HaplotypeInfo{0, p.seq, false, (bool)head.is_ref_start, (bool)tail.is_ref_end});
            if (debug)
                fprintf(stderr, "remove iso path %d(%d-%d): %s\n", (int)i, p.start_kmer_id, p.end_kmer_id,
                        p.seq.c_str());
            p.not_valid = head.not_valid = tail.not_valid = 1;
        }
    if (debug) {
        fputs("After kmerpth merge path:\n", stderr);
        next.dump(stderr);
    }
}

}  // namespace

const char* fixupKmerPathGraph(KmerPathGraph& prev, KmerPathGraph& next, std::vector<HaplotypeInfo>& extraHaps,
                               bool nearMax, bool debug, bool complexity, const MultiKmerAssembler::PruneParam& model,
                               bool removeIsoPaths, bool loop) {
    if (debug) {
        fputs("prev kmerpath graph:\n", stderr);
        prev.dump(stderr);
    }
    next.reset(prev.k + 1);
    // The ends are set again below; values left from an earlier build of next must not stand in for them.
    next.ref_source = next.ref_sink = -1;
    static thread_local FixupScratch scratch;
    Fixup f{prev, next, extraHaps, nearMax, debug, complexity, removeIsoPaths, loop, model, prev.k + 1, scratch};
    f.addLowerPaths();
    {
        static TimerStats* const stats = getTimer("kmerpath_connect");
        ScopedTimer timer(stats, true);
        for (int x = 0; x < (int)prev.kmers.size(); x++) {
            if (prev.kmers[x].not_valid) continue;
            if (const char* failed = f.connect(x)) return failed;
        }
        next.set_refidx_start_end();
        if (debug) {
            fputs("After kmerpath add connect path:\n", stderr);
            next.dump(stderr);
        }
    }
    f.retireIsolated();
    return nullptr;
}
