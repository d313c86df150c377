// KmerPathGraph: the compressed k-mer graph of the multi-k assembler. Its nodes are the k-mers at which the
// read-threading graph branches, plus the first and last k-mer of the reference window; its edges ("paths") each
// carry the whole base string from one such k-mer to the next.
//
// Ids are indices into the node and path queues. Elements are only appended, never removed while an attempt
// works on the graph (a retired element gets not_valid), so ids and references stay valid for the whole attempt;
// reset empties nodes and paths for a rebuild at another k and keeps the occurrence lists for recycling.
// Invariants the builder keeps: a valid path's id stands in its start node's out_paths and its end node's
// in_paths, and the lists of a valid node name only valid paths.
// One graph belongs to one assembly call on one thread; nothing is locked.
#pragma once

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace GRAPH {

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
};

class KmerPathGraph {
public:
    int32_t k = 0;            // k-mer size of this graph
    int32_t ref_source = -1;  // node of the reference window's first k-mer
    int32_t ref_sink = -1;    // node of the reference window's last k-mer
    std::deque<KmerNode> kmers;
    std::deque<KmerPath> paths;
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
};

}  // namespace GRAPH
