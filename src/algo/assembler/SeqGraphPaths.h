// Best source-to-sink paths of a simplified sequence graph. A path's score is the log10 probability of a walk
// that leaves every vertex by each out-edge in proportion to the edge's multiplicity (0 or less weighs 0.5),
// counting only edges towards vertices that reach the sink. Each vertex keeps at most maxPaths paths, merged
// best-first from its successors' lists in one memoised pass.
//
// The source is the graph's refSourceVertex or the first vertex meeting the reference-source rule; the sink
// likewise (a graph without a source or sink gives no paths). The only lasting change to the graph is the
// vertices' scratch index word, renumbered 0, 1, 2, ... in list order. Single-threaded over the caller's graph.
#pragma once

#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/SeqGraph.h"

#include <vector>

// Replaces `paths` with the source's best paths, best first. With verbose, every expanded vertex's list is
// traced on the standard error stream.
void findBestSeqGraphPaths(GRAPH::SeqStringGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& paths,
                           bool verbose);
