// KmerPathGraph: the compressed k-mer graph of the multi-k assembler. Its nodes are the k-mers at which the
// read-threading graph branches, plus the first and last k-mer of the reference window; its edges ("paths") each
// carry the whole base string from one such k-mer to the next.
//
// Ids are indices into the node and path queues. Elements are only appended, never removed while an attempt
// works on the graph (a retired element gets not_valid), so ids and references stay valid for the whole attempt;
// reset empties nodes and paths for a rebuild at another k and keeps the occurrence lists for recycling. The
// queues keep their emptied elements too: an element appended later is one of them, reset to its initial
// values but keeping the room its lists and bases had, so that raising k step by step allocates little.
// Invariants the builder keeps: a valid path's id stands in its start node's out_paths and its end node's
// in_paths, and the lists of a valid node name only valid paths.
// One graph belongs to one assembly call on one thread; nothing is locked.
// Errors: a broken builder invariant (a path not longer than k, an unknown node id, reference ends that are
// unset or retired when anchoring) raises RuntimeError with the checked condition as its text. The searches
// report nothing: their results say what they found.
#pragma once

#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace GRAPH {

// An append-only sequence with stable element addresses, stored in fixed blocks. clear and shrinking resize
// keep the elements; appending past the size reuses the next kept one after its recycle() (which restores the
// initial values and may keep allocated room) before constructing new blocks.
template <class T>
class RecycledQueue {
public:
    static constexpr size_t kBlock = 256;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return blocks_[i / kBlock][i % kBlock]; }
    const T& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }

    T& emplace_back() {
        if (size_ == blocks_.size() * kBlock) blocks_.emplace_back(new T[kBlock]);
        T& e = (*this)[size_++];
        e.recycle();
        return e;
    }
    void resize(size_t n) {
        while (size_ < n) emplace_back();
        size_ = n;
    }
    void clear() { size_ = 0; }

    template <class Q, class E>
    class Iter {
    public:
        Iter(Q* q, size_t i) : q_(q), i_(i) {}
        E& operator*() const { return (*q_)[i_]; }
        E* operator->() const { return &(*q_)[i_]; }
        Iter& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iter& o) const { return i_ == o.i_; }
        bool operator!=(const Iter& o) const { return i_ != o.i_; }

    private:
        Q* q_;
        size_t i_;
    };
    using iterator = Iter<RecycledQueue, T>;
    using const_iterator = Iter<const RecycledQueue, const T>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    size_t size_ = 0;
};

struct KmerNode {
    std::vector<int32_t> in_paths;   // ids of the paths that end here
    std::vector<int32_t> out_paths;  // ids of the paths that start here
    int32_t ref_occ = -1;            // index in occurrences of this k-mer's reference positions; -1: none
    int32_t read_occ = -1;           // index in occurrences of its read positions; -1: none
    uint64_t coverage = 0;           // not filled by the assemblers
    uint32_t is_ref : 1 = 0;         // the k-mer lies on the reference
    uint32_t not_valid : 1 = 0;      // retired
    uint32_t is_ref_start : 1 = 0;   // ref_source whose k-mer occurs exactly once in the reference window
    uint32_t is_ref_end : 1 = 0;     // the same for ref_sink
    uint32_t visit : 3 = 0;          // depth-first search state: 0 unvisited, 1 on the search path, 2 finished
    // Offset in the reference window of the k-mer's first base; a full 32-bit value so that windows longer than
    // 32,767 bases keep correct positions for the long-indel check.
    int32_t refidx = -1;

    // Back to the initial values (every member above); the path lists keep their room.
    void recycle() {
        in_paths.clear();
        out_paths.clear();
        ref_occ = read_occ = -1;
        coverage = 0;
        is_ref = not_valid = is_ref_start = is_ref_end = visit = 0;
        refidx = -1;
    }
};

struct KmerPath {
    std::string seq;             // from the start k-mer's first base to the end k-mer's last base; longer than k
    int32_t start_kmer_id = -1;
    int32_t end_kmer_id = -1;
    int64_t out_support = 0;     // not filled by the assemblers
    int64_t in_support = 0;      // not filled by the assemblers
    uint8_t is_ref : 1 = 0;      // the path lies on the reference
    uint8_t not_valid : 1 = 0;   // retired
    uint8_t in_loop : 1 = 0;     // closes a cycle (set by the loop check)

    // Back to the initial values (every member above); the bases keep their room.
    void recycle() {
        seq.clear();
        start_kmer_id = end_kmer_id = -1;
        out_support = in_support = 0;
        is_ref = not_valid = in_loop = 0;
    }
};

class KmerPathGraph {
public:
    int32_t k = 0;            // k-mer size of this graph
    int32_t ref_source = -1;  // node of the reference window's first k-mer
    int32_t ref_sink = -1;    // node of the reference window's last k-mer
    RecycledQueue<KmerNode> kmers;
    RecycledQueue<KmerPath> paths;
    std::deque<KmerThreadingInfo> occurrences;  // where each k-mer occurs in the reference window and the reads
    int32_t occ_reuse = -1;   // last occurrence list the next build may recycle (downwards); -1: append new ones

    KmerPathGraph() = default;
    KmerPathGraph(const KmerPathGraph&) = delete;
    KmerPathGraph& operator=(const KmerPathGraph&) = delete;
    virtual ~KmerPathGraph() = default;

    // Prepares a rebuild at k-mer size newK: no nodes or paths (ids start again at 0) and every occurrence list
    // kept for recycling; ref_source and ref_sink keep their values until the build sets them.
    void reset(int32_t newK);

    // An occurrence list for the build: the one at occ_reuse (cleared, its size set to k, the cursor lowered)
    // while one is left, else a new one appended. Returns its index.
    int32_t takeOccurrenceList();

    // Appends a path from node start_kmer_id to node end_kmer_id and registers it in both nodes' lists. The
    // bases are moved out of seq (the caller is left with an empty string); they must be longer than k.
    void addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef);

    // Anchors the graph on the reference: every reference node gets the position of its first reference
    // occurrence as refidx; ref_source (ref_sink) gets is_ref_start (is_ref_end) when its k-mer occurs exactly
    // once in the window. ref_source and ref_sink must be set and valid.
    void set_refidx_start_end();

    // True when a cycle is reachable from some valid node; every path that closes a cycle is marked in_loop
    // (the marks of an earlier call are cleared first).
    bool hasLoop();

    // True when a non-reference path implies an indel longer than maxIndel bases: its base steps differ from
    // the reference span between its ends by more than maxIndel. Positions are propagated from ref_source to
    // off-reference nodes (their refidx is overwritten).
    bool hasLongIndel(int maxIndel);

    // Merges every valid node with exactly one path in and one path out (other than ref_source and ref_sink)
    // into one path, which keeps the lower id; the node and the other path are retired.
    void mergeLinearChains();

    // Text dump of the valid paths and nodes to out, then a consistency check of the node lists, whose error
    // lines go to the standard error stream. Changes nothing.
    void dump(FILE* out) const;

    // Number of source-to-sink paths, counted from every valid node without in-paths and from ref_source.
    // Saturates at UINT64_MAX instead of wrapping. Changes nothing.
    uint64_t countPaths() const;

    // Replaces haps with every source-to-sink base string, in walk order, each with its reference flags and
    // score 0. The graph must be free of cycles. verbose traces the per-node lists to the standard error
    // stream. Keeps every path from each node in memory: callers bound the count with countPaths first.
    void findBestPaths(std::vector<HaplotypeInfo>& haps, bool verbose) const;

    // Graphs for the attempts of the calling thread. A taken graph is as freshly constructed, except that its
    // node and path storage may keep room from an earlier use; giving a graph back keeps a few for reuse.
    static std::unique_ptr<KmerPathGraph> take();
    static void giveBack(std::unique_ptr<KmerPathGraph> g);

private:
    bool markLoop(int n);
    bool longIndelVisit(int n, int maxIndel);
    uint64_t countPathsFrom(int n, std::vector<uint64_t>& counts, std::vector<bool>& done) const;
    void collectPaths(int n, std::vector<std::vector<HaplotypeInfo>>& lists, std::vector<bool>& done,
                      bool verbose) const;
};

}  // namespace GRAPH
