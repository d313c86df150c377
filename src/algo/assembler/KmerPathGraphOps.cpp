// The structural operations of the k-mer path graph: adding paths, anchoring on the reference, the cycle and
// long-indel searches, chain merging, the text dump, and path counting and enumeration.
//
// The searches are depth-first walks written with explicit stacks: a window full of short repeats can leave
// thousands of branch k-mers on one path, deeper than a thread's stack allows for recursion.
#include "algo/assembler/KmerPathGraph.h"

#include "algo/assembler/Cigar.h"

#include <cinttypes>
#include <cmath>
#include <limits>
#include <utility>

namespace GRAPH {

namespace {

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

struct Frame {
    int node;
    size_t next;  // index in the node's out_paths of the next path to follow
};

}  // namespace

void KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef) {
    const int id = static_cast<int>(paths.size());
    KmerPath& curr = paths.emplace_back();
    curr.start_kmer_id = start_kmer_id;
    curr.end_kmer_id = end_kmer_id;
    curr.is_ref = isRef;
    curr.seq.swap(seq);
    assemblerCheck((int)curr.seq.size() > k, "(int)curr.seq.size()>k");
    assemblerCheck(start_kmer_id >= 0 && start_kmer_id < (int)kmers.size(),
                   "start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()");
    assemblerCheck(end_kmer_id >= 0 && end_kmer_id < (int)kmers.size(),
                   "end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()");
    kmers[start_kmer_id].out_paths.push_back(id);
    kmers[end_kmer_id].in_paths.push_back(id);
}

void KmerPathGraph::set_refidx_start_end() {
    assemblerCheck(ref_source >= 0, "ref_source >= 0");
    assemblerCheck(ref_sink >= 0, "ref_sink >= 0");
    assemblerCheck(!kmers[ref_source].not_valid, "!kmers[ref_source].not_valid");
    assemblerCheck(!kmers[ref_sink].not_valid, "!kmers[ref_sink].not_valid");
    for (KmerNode& n : kmers) {
        if (!n.is_ref || n.ref_occ == -1) continue;
        const KmerThreadingInfo& info = occurrences[n.ref_occ];
        if (!info.occurrences.empty()) n.refidx = info.occurrences.front().position;
    }
    auto uniqueInReference = [&](const KmerNode& n) {
        return n.ref_occ >= 0 && occurrences[n.ref_occ].occurrences.size() == 1;
    };
    if (uniqueInReference(kmers[ref_source])) kmers[ref_source].is_ref_start = 1;
    if (uniqueInReference(kmers[ref_sink])) kmers[ref_sink].is_ref_end = 1;
}

bool KmerPathGraph::hasLoop() {
    for (KmerPath& p : paths) p.in_loop = 0;
    for (KmerNode& n : kmers) n.visit = 0;
    bool found = false;
    for (int i = 0; i < (int)kmers.size(); i++)
        if (!kmers[i].not_valid && markLoop(i)) found = true;
    return found;
}

// Colours: 0 unvisited, 1 on the current search path, 2 finished. A path into a node on the search path closes
// a cycle; every such path is marked, not only the first one met.
bool KmerPathGraph::markLoop(int n) {
    if (kmers[n].visit != 0) return false;
    bool found = false;
    std::vector<Frame> stack{{n, 0}};
    kmers[n].visit = 1;
    while (!stack.empty()) {
        Frame& f = stack.back();
        KmerNode& u = kmers[f.node];
        if (f.next == u.out_paths.size()) {
            u.visit = 2;
            stack.pop_back();
            continue;
        }
        KmerPath& p = paths[u.out_paths[f.next++]];
        KmerNode& e = kmers[p.end_kmer_id];
        if (e.visit == 1) {
            p.in_loop = 1;
            found = true;
        } else if (e.visit == 0) {
            e.visit = 1;
            stack.push_back({p.end_kmer_id, 0});
        }
    }
    return found;
}

bool KmerPathGraph::hasLongIndel(int maxIndel) {
    for (KmerNode& n : kmers) n.visit = 0;
    if (ref_source < 0) return false;
    return longIndelVisit(ref_source, maxIndel);
}

// Walks from n, giving each off-reference node the position of the node it was first reached from plus the
// path's base steps. A non-reference path is measured once both of its ends have a trusted position: the end
// is a reference node, or an off-reference node whose walk has finished.
bool KmerPathGraph::longIndelVisit(int n, int maxIndel) {
    if (kmers[n].visit != 0) return false;
    std::vector<Frame> stack{{n, 0}};
    kmers[n].visit = 1;
    while (!stack.empty()) {
        Frame& f = stack.back();
        KmerNode& u = kmers[f.node];
        if (f.next == u.out_paths.size()) {
            u.visit = 2;
            stack.pop_back();
            continue;
        }
        const KmerPath& p = paths[u.out_paths[f.next++]];
        KmerNode& e = kmers[p.end_kmer_id];
        const int64_t steps = (int64_t)p.seq.size() - k;
        if (!p.is_ref && (e.is_ref || e.visit == 2)) {
            const int64_t span = (int64_t)e.refidx - u.refidx;
            if (steps < span - maxIndel || steps > span + maxIndel) return true;
        }
        if (e.visit == 0) {
            if (!e.is_ref) e.refidx = (int32_t)(u.refidx + steps);
            e.visit = 1;
            stack.push_back({p.end_kmer_id, 0});
        }
    }
    return false;
}

void KmerPathGraph::mergeLinearChains() {
    for (int i = 0; i < (int)kmers.size(); i++) {
        KmerNode& node = kmers[i];
        if (node.not_valid || i == ref_source || i == ref_sink) continue;
        if (node.in_paths.size() != 1 || node.out_paths.size() != 1) continue;
        const int ia = node.in_paths[0], ib = node.out_paths[0];
        KmerPath& a = paths[ia];
        KmerPath& b = paths[ib];
        // b repeats the node's k-mer at its start. (A one-path cycle has a and b the same: copy first.)
        if (ia == ib) {
            const std::string tail = b.seq.substr((size_t)k);
            a.seq += tail;
        } else {
            a.seq.append(b.seq, (size_t)k, std::string::npos);
        }
        const bool isRef = a.is_ref && b.is_ref;
        if (ia < ib) {
            b.not_valid = 1;
            a.end_kmer_id = b.end_kmer_id;
            a.is_ref = isRef;
            for (int32_t& id : kmers[a.end_kmer_id].in_paths)
                if (id == ib) id = ia;
        } else {
            a.seq.swap(b.seq);
            a.not_valid = 1;
            b.start_kmer_id = a.start_kmer_id;
            b.is_ref = isRef;
            for (int32_t& id : kmers[b.start_kmer_id].out_paths)
                if (id == ia) id = ib;
        }
        node.not_valid = 1;
    }
}

void KmerPathGraph::dump(FILE* out) const {
    int kc = 0, ec = 0;
    for (const KmerNode& n : kmers) kc += !n.not_valid;
    for (const KmerPath& p : paths) ec += !p.not_valid;
    fprintf(out, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, kc, ec, ref_source, ref_sink);
    for (size_t i = 0; i < paths.size(); i++) {
        const KmerPath& p = paths[i];
        if (p.not_valid) continue;
        fprintf(out, "P%d[%d(%d) ", (int)i, p.start_kmer_id, kmers[p.start_kmer_id].refidx);
        fwrite(p.seq.data(), 1, p.seq.size(), out);
        fprintf(out, " %d(%d)]%c%c\n", p.end_kmer_id, kmers[p.end_kmer_id].refidx, p.is_ref ? 'R' : ' ',
                p.in_loop ? 'L' : ' ');
    }
    for (size_t i = 0; i < kmers.size(); i++) {
        const KmerNode& n = kmers[i];
        if (n.not_valid) continue;
        for (int32_t e : n.in_paths) fprintf(out, "%d ", e);
        fprintf(out, "> V%d(%d)[%d,%d]%s%s%s >", (int)i, n.refidx, n.ref_occ, n.read_occ, n.is_ref ? "R" : "",
                n.is_ref_start ? "S" : "", n.is_ref_end ? "E" : "");
        for (int32_t e : n.out_paths) fprintf(out, " %d", e);
        fputc('\n', out);
    }
    fputs("}\n", out);

    for (size_t i = 0; i < kmers.size(); i++) {
        const KmerNode& n = kmers[i];
        if (n.not_valid) continue;
        for (int32_t e : n.in_paths) {
            const KmerPath& p = paths[e];
            if (p.not_valid) fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", e, (int)i);
            if (p.end_kmer_id != (int)i)
                fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", e, (int)i, p.end_kmer_id);
        }
        for (int32_t e : n.out_paths) {
            const KmerPath& p = paths[e];
            if (p.not_valid) fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", e, (int)i);
            if (p.start_kmer_id != (int)i)
                fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", e, (int)i,
                        p.start_kmer_id);
        }
    }
}

uint64_t KmerPathGraph::countPaths() const {
    // Counted after every k step: the working lists are kept per thread.
    static thread_local std::vector<uint64_t> counts;
    static thread_local std::vector<bool> done;
    counts.assign(kmers.size(), 0);
    done.assign(kmers.size(), false);
    uint64_t total = 0;
    for (int i = 0; i < (int)kmers.size(); i++) {
        const KmerNode& n = kmers[i];
        if (n.not_valid || !(n.in_paths.empty() || i == ref_source)) continue;
        total = saturatingAdd(total, countPathsFrom(i, counts, done));
    }
    return total;
}

// A node's count is the sum over its out-paths of the end node's count; a sink counts 1. An end node still
// being counted (only on a cycle) has no count yet and adds 1, which ends the walk.
uint64_t KmerPathGraph::countPathsFrom(int n, std::vector<uint64_t>& counts, std::vector<bool>& done) const {
    if (done[n]) return counts[n];
    auto enter = [&](int v) {
        done[v] = true;
        if (kmers[v].out_paths.empty()) counts[v] = 1;
    };
    auto add = [&](int to, int from) { counts[to] = saturatingAdd(counts[to], counts[from] ? counts[from] : 1); };
    enter(n);
    std::vector<Frame> stack{{n, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        const KmerNode& u = kmers[f.node];
        if (f.next == u.out_paths.size()) {
            const int child = f.node;
            stack.pop_back();
            if (!stack.empty()) {
                add(stack.back().node, child);
                stack.back().next++;
            }
            continue;
        }
        const int e = paths[u.out_paths[f.next]].end_kmer_id;
        if (done[e]) {
            add(f.node, e);
            f.next++;
        } else {
            enter(e);
            stack.push_back({e, 0});  // its count is added to u when it is complete
        }
    }
    return counts[n];
}

void KmerPathGraph::findBestPaths(std::vector<HaplotypeInfo>& haps, bool verbose) const {
    std::vector<std::vector<HaplotypeInfo>> lists(kmers.size());
    std::vector<bool> done(kmers.size(), false);
    std::vector<HaplotypeInfo> result;
    for (int i = 0; i < (int)kmers.size(); i++) {
        const KmerNode& n = kmers[i];
        if (n.not_valid || !n.in_paths.empty()) continue;
        collectPaths(i, lists, done, verbose);
        result.insert(result.end(), lists[i].begin(), lists[i].end());
    }
    haps.swap(result);
}

// Each node's list holds every base string from it to a sink, built from the lists of its out-paths' end nodes
// in out-path order; a sink's list is one entry without bases.
void KmerPathGraph::collectPaths(int n, std::vector<std::vector<HaplotypeInfo>>& lists, std::vector<bool>& done,
                                 bool verbose) const {
    if (done[n]) return;
    auto complete = [&](int v) {
        if (!verbose) return;
        fprintf(stderr, "kmer %d%s\n", v, kmers[v].in_paths.empty() ? "*" : "");
        char buf[1024];
        for (size_t j = 0; j < lists[v].size(); j++) {
            const HaplotypeInfo& h = lists[v][j];
            snprintf(buf, sizeof buf, "bases=%s,%s%s%s,score=%" PRId64 "*.00000001", h.bases.c_str(),
                     h.is_ref ? "R" : "", h.is_start ? "S" : "", h.is_end ? "E" : "",
                     (int64_t)std::llround(h.score * 1e8));
            fprintf(stderr, "%zu %s\n", j, buf);
        }
    };
    auto enter = [&](int v) {
        done[v] = true;
        const KmerNode& node = kmers[v];
        if (!node.out_paths.empty()) return false;
        HaplotypeInfo h;
        h.is_ref = node.is_ref;
        h.is_start = node.is_ref && node.is_ref_start;
        h.is_end = node.is_ref && node.is_ref_end;
        lists[v].assign(1, h);
        complete(v);
        return true;
    };
    // Appends to v's list the walks through path pid, whose end node's list is as complete as it gets.
    auto extend = [&](int v, int pid) {
        const KmerPath& p = paths[pid];
        const KmerNode& node = kmers[v];
        const bool isStart = node.is_ref && node.is_ref_start;
        // A self-loop reads the list it appends to: take the entries present before the first append.
        const std::vector<HaplotypeInfo> own = p.end_kmer_id == v ? lists[v] : std::vector<HaplotypeInfo>();
        const std::vector<HaplotypeInfo>& tails = p.end_kmer_id == v ? own : lists[p.end_kmer_id];
        for (const HaplotypeInfo& q : tails) {
            HaplotypeInfo h;
            h.bases = p.seq;
            if (!q.bases.empty()) h.bases.append(q.bases, (size_t)k, std::string::npos);
            h.is_ref = p.is_ref && q.is_ref;
            h.is_end = q.is_end;
            h.is_start = isStart;
            lists[v].push_back(std::move(h));
        }
    };
    if (enter(n)) return;
    std::vector<Frame> stack{{n, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        const KmerNode& u = kmers[f.node];
        if (f.next == u.out_paths.size()) {
            const int child = f.node;
            complete(child);
            stack.pop_back();
            if (!stack.empty()) {
                Frame& parent = stack.back();
                extend(parent.node, kmers[parent.node].out_paths[parent.next++]);
            }
            continue;
        }
        const int pid = u.out_paths[f.next];
        const int e = paths[pid].end_kmer_id;
        if (done[e] || enter(e)) {
            extend(f.node, pid);
            f.next++;
        } else {
            stack.push_back({e, 0});  // extended into u when its list is complete
        }
    }
}

}  // namespace GRAPH
