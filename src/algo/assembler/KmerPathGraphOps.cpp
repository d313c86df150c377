// The structural operations of the k-mer path graph: adding paths, anchoring on the reference, the cycle and
// long-indel searches, chain merging, the text dump, and path counting and enumeration.
#include "algo/assembler/KmerPathGraph.h"

#include "base/Exception.h"

namespace GRAPH {

void KmerPathGraph::addPath(int, int, std::string&, bool) { throw RuntimeError("KmerPathGraph::addPath not built"); }
void KmerPathGraph::set_refidx_start_end() { throw RuntimeError("not built"); }
bool KmerPathGraph::hasLoop() { throw RuntimeError("not built"); }
bool KmerPathGraph::hasLongIndel(int) { throw RuntimeError("not built"); }
void KmerPathGraph::mergeLinearChains() { throw RuntimeError("not built"); }
void KmerPathGraph::dump(FILE*) const { throw RuntimeError("not built"); }
uint64_t KmerPathGraph::countPaths() const { throw RuntimeError("not built"); }
void KmerPathGraph::findBestPaths(std::vector<HaplotypeInfo>&, bool) const { throw RuntimeError("not built"); }

}  // namespace GRAPH
