/*
 * Collects the bases that reads show at event positions, and phases features by threading reads
 * through a directed graph. A vertex is one feature (locus and allele), and an edge's weight
 * counts threads that pass from one feature to the next. Within the split object, initFtGraph has
 * to create the graph first, and indexFeatureThreads has to fill the index that countLinks reads
 * before splitByReadThread can pull apart chains shared by several haplotypes. callDipoldyByDP
 * then walks the loci in order and picks the pair of paths that explains most threads. Vertices
 * and edges are named by their index and are not erased from a graph, so stored ids stay valid
 * while it is split.
 */
#include "algo/phaser/FeatureThreadGraph.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <queue>

#include "algo/phaser/PhaserRecords.h"
#include "base/ProcessInfo.h"
#include "readdata/reads/Read.h"

namespace PHASER {

// Fills t for one read. The event range [iEvt_s, iEvt_e) is half-open and totLocus must be
// ascending, as both ends come from binary searches. With events at 100, 150 and 200, a read
// covering [100, 200) gets the range [0, 2). t refers to r by pointer, so r has to outlive it.
void getReadEvtThread(const Read& r, const std::vector<unsigned int>& totLocus, ReadEvtThread& t)
{
    t.read = &r;
    t.name = r.name;
    t.start = r.pos;
    t.end = r.end;
    t.len = (uint32_t)r.len;
    t.iEvt_s = std::lower_bound(totLocus.begin(), totLocus.end(), t.start) - totLocus.begin();
    t.iEvt_e = std::upper_bound(totLocus.begin(), totLocus.end(), t.end - 1) - totLocus.begin();
    // With end 0, end - 1 wraps to the largest unsigned value and the search above would run past
    // all events; the range is made empty instead.
    if (t.end == 0)
        t.iEvt_e = t.iEvt_s;
    // Cleared before the early return so that a reused t does not keep bases of an earlier read.
    // Afterwards basequals[k] belongs to event iEvt_s + k.
    t.basequals.clear();
    if (t.iEvt_s >= t.iEvt_e)
        return;
    appendEventBases(r, totLocus, t.iEvt_s, t.iEvt_e, t.start, t.end, t.basequals);
}

// Walks events and aligned blocks side by side, which needs totLocus ascending. It appends exactly
// one entry for each event in [from, to), whatever the alignment looks like, so callers can index
// the result by event. out is not cleared here.
template <class Loci>
void appendEventBases(const Read& r, const Loci& totLocus, size_t from, size_t to, uint32_t start, uint32_t end,
                      std::vector<std::pair<char, uint8_t>>& out)
{
    const char* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    ReadBlock blk;
    r.initBlocks(blk, start, end, BLOCK_MATCH);
    size_t i = from;
    while (i < to && r.nextBlock(blk)) {
        while (i < to) {
            const uint32_t p = totLocus[i];
            // The event lies before this block and after the previous one, so the read has no
            // aligned base there. The placeholder N with quality 10 keeps the entries in step with
            // the events.
            if (p < blk.rstart) {
                out.emplace_back('N', 10);
                ++i;
            } else if (p < blk.rend) {
                // Translates the reference position into a read offset: with rstart 1000 and
                // qstart 20, an event at 1005 reads base 25.
                const int q = (int)(p - blk.rstart) + blk.qstart;
                // A read without stored bases or qualities still yields an entry, with N or
                // quality 0 in place of what is absent.
                out.emplace_back(bases ? bases[q] : 'N', quals ? quals[q] : 0);
                ++i;
            } else {
                // The event is beyond this block. i is left alone so that the next block is tested
                // against the same event.
                break;
            }
        }
    }
    // Events after the last block get the same placeholder as those in gaps.
    for (; i < to; ++i) out.emplace_back('N', 10);
}

// The template body is in this source file, so other files can link only against the container
// types instantiated here. Another type of loci list needs its own line.
template void appendEventBases(const Read&, const std::vector<unsigned int>&, size_t, size_t, uint32_t, uint32_t,
                               std::vector<std::pair<char, uint8_t>>&);
template void appendEventBases(const Read&, const std::deque<uint32_t>&, size_t, size_t, uint32_t, uint32_t,
                               std::vector<std::pair<char, uint8_t>>&);

// ---- graph ---------------------------------------------------------------------------------------------------

FeatureThreadGraph::Vertex FeatureThreadGraph::addNode(const Feature& f)
{
    // The new id is the common length of the per-vertex vectors, which therefore have to grow
    // together.
    const Vertex v = out_edges.size();
    out_edges.emplace_back();
    in_edges.emplace_back();
    assert(v == v2features.size() && "v == v2features.size()");
    // f may refer to an element of v2features itself, as it does when splitXShape copies a chain;
    // push_back copes with that even if it reallocates.
    v2features.push_back(f);
    in_weight.push_back(0);
    out_weight.push_back(0);
    return v;
}

// Adds w to the edge u->v, creating it at need, so there is at most one live edge for a pair.
// Three calls with weight 1 leave one edge of weight 3, and also add 3 to out_weight[u] and
// in_weight[v].
size_t FeatureThreadGraph::addEdge(Vertex u, Vertex v, int w)
{
    size_t id = (size_t)-1;
    // out_edges holds live edges only, because removeEdge drops the id from it. An edge added
    // again after removal thus gets a new id and starts from weight 0.
    for (size_t e : out_edges[u])
        if (edges[e].target == v) {
            id = e;
            break;
        }
    if (id == (size_t)-1) {
        id = edges.size();
        edges.push_back({u, v, 0, true});
        out_edges[u].push_back(id);
        in_edges[v].push_back(id);
    }
    edges[id].weight += w;
    out_weight[u] += w;
    in_weight[v] += w;
    return id;
}

void FeatureThreadGraph::removeEdge(size_t id)
{
    Edge& e = edges[id];
    // A second removal must stop here: the id is no longer in the lists, and drop would pass end()
    // to erase.
    if (!e.alive)
        return;
    // The record stays in edges, marked dead, so that the ids of other edges do not shift. Code
    // that scans edges directly has to test alive, while the adjacency lists need no such test.
    e.alive = false;
    auto drop = [id](std::vector<size_t>& list) { list.erase(std::find(list.begin(), list.end(), id)); };
    drop(out_edges[e.source]);
    drop(in_edges[e.target]);
}

bool FeatureThreadGraph::hasEdge(Vertex u, Vertex v) const
{
    for (size_t e : out_edges[u])
        if (edges[e].target == v)
            return true;
    return false;
}

// Copies the graph into target without the weakly supported edges. target must start empty:
// vertices are added in order, so they keep their ids, whereas edges are numbered anew and the
// weight sums are rebuilt from the edges that remain.
void FeatureThreadGraph::prune(int min_count, double min_ratio, FeatureThreadGraph& target) const
{
    for (const Feature& f : v2features)
        target.addNode(f);
    for (const Edge& e : edges) {
        if (!e.alive)
            continue;
        const double w = e.weight;
        if (e.weight >= min_count || w >= min_ratio * out_weight[e.source] || w >= min_ratio * in_weight[e.source])
            target.addEdge(e.source, e.target, e.weight);
    }
}

void FeatureThreadGraph::printDot(FILE* out) const
{
    fprintf(out, "digraph FeatureThread{");
    for (size_t v = 0; v < v2features.size(); ++v)
        fprintf(out, "\tV%d [%s label=\"V%d_%d_%d\"];\n", (int)v, v2features[v].allele == 0 ? "shape=box" : "",
                (int)v, (int)v2features[v].locus, v2features[v].allele);
    for (const Edge& e : edges) {
        if (!e.alive)
            continue;
        // Red marks a link between two features of allele 0; a different allele at either end
        // makes it blue.
        const bool blue = v2features[e.source].allele != 0 || v2features[e.target].allele != 0;
        fprintf(out, "\tV%d -> V%d [color=%s label=\"%d\"];\n", (int)e.source, (int)e.target, blue ? "blue" : "red",
                e.weight);
    }
    fprintf(out, "}");
}

// ---- split object ----------------------------------------------------------------------------------------------

void FeatureThreadGraphSplit::initFtGraph()
{
    // The split object holds one raw graph pointer, and a second call would leak the first graph.
    assert(graph == nullptr && "graph == __null");
    graph = new FeatureThreadGraph();
    std::map<Feature, Vertex> vertexOf;
    for (const Feature& f : *features)
        if (f.allele >= 0)
            vertexOf[f] = graph->addNode(f);
    for (const FeatureThread& t : *threads) {
        const auto& fs = t.features;
        for (size_t j = 0; j + 1 < fs.size(); ++j) {
            // A negative allele has no vertex, and the link is not carried across it: a thread
            // with alleles 0, -1, 1 adds no edge at all here.
            if (fs[j].allele < 0 || fs[j + 1].allele < 0)
                continue;
            auto a = vertexOf.find(fs[j]);
            auto b = vertexOf.find(fs[j + 1]);
            if (a != vertexOf.end() && b != vertexOf.end())
                graph->addEdge(a->second, b->second, 1);
        }
    }
}

// Records for each feature the threads that contain it and at which position. The index is keyed
// by feature and not by vertex, so it stays valid when splitXShape adds copies of vertices, but it
// must be rebuilt if features or threads change.
void FeatureThreadGraphSplit::indexFeatureThreads()
{
    feature_index.clear();
    for (size_t i = 0; i < features->size(); ++i)
        feature_index[(*features)[i]] = i;
    feature_threads.assign(features->size(), {});
    for (size_t t = 0; t < threads->size(); ++t) {
        const auto& fs = (*threads)[t].features;
        for (size_t p = 0; p < fs.size(); ++p) {
            auto it = feature_index.find(fs[p]);
            if (it != feature_index.end())
                feature_threads[it->second].emplace_back(t, p);
        }
    }
}

void FeatureThreadGraphSplit::pruneGraph()
{
    // prune writes into a separate graph, which then replaces the old one. Vertex ids survive
    // this; edge ids and references into the old graph do not.
    FeatureThreadGraph* pruned = new FeatureThreadGraph();
    graph->prune(min_count, min_ratio, *pruned);
    delete graph;
    graph = pruned;
}

void FeatureThreadGraphSplit::writeDot(const char* suffix) const
{
    char path[256];
    snprintf(path, sizeof path, "split_%s_%s.dot", name.c_str(), suffix);
    // If the file cannot be opened the dump is silently skipped, as it serves debugging only.
    if (FILE* f = fopen(path, "w")) {
        printDot(f);
        fclose(f);
    }
}

// Looks for an unbranched chain that starts at v, where at least two edges come in, and ends at
// the first vertex with at least two going out. For A->C, B->C, C->D, D->E, D->F, starting at C
// gives the chain C, D. v alone is a chain if it also has two outgoing edges. On failure xs may be
// partly overwritten, so it must not be in use elsewhere.
bool FeatureThreadGraphSplit::findXShape(Vertex v, XShape& xs) const
{
    const FeatureThreadGraph& g = *graph;
    if (g.inEdges(v).size() < 2 || g.outEdges(v).empty())
        return false;
    xs.vs.clear();
    Vertex cur = v;
    for (;;) {
        xs.vs.push_back(cur);
        if (g.outEdges(cur).size() >= 2) {
            xs.stage = 0;
            xs.features.clear();
            for (Vertex u : xs.vs)
                xs.features.push_back(g.v2features[u]);
            xs.len = (int64_t)(uint32_t)(xs.features.back().locus - xs.features.front().locus);
            xs.priority = (double)xs.len;
            return true;
        }
        cur = g.edges[g.outEdges(cur)[0]].target;
        // A dead end, a loop back to v or a further edge joining midway rules the shape out. The
        // test for outgoing edges also keeps the [0] access of the next round valid.
        if (g.outEdges(cur).empty() || cur == v || g.inEdges(cur).size() != 1)
            return false;
    }
}

// Takes the sides of the chain from the graph as it is now, since splits made after the shape was
// queued may have changed them. Returns false if fewer than two edges remain on either side.
bool FeatureThreadGraphSplit::prepareXShape(XShape& xs) const
{
    const FeatureThreadGraph& g = *graph;
    xs.n_in = g.inEdges(xs.vs.front()).size();
    xs.n_out = g.outEdges(xs.vs.back()).size();
    if (xs.n_in < 2 || xs.n_out < 2)
        return false;
    // Row i and column j follow the order of inEdges and outEdges. match returns positions in
    // those same lists, so the graph must not change between this call and countLinks.
    xs.in_out_cnt.assign(xs.n_in, std::vector<LinkCell>(xs.n_out));
    xs.in_vs.clear();
    xs.out_vs.clear();
    for (size_t e : g.inEdges(xs.vs.front()))
        xs.in_vs.push_back(g.edges[e].source);
    for (size_t e : g.outEdges(xs.vs.back()))
        xs.out_vs.push_back(g.edges[e].target);
    return true;
}

// Finds which neighbours of v the thread r continues to from position pos, as positions in v's
// edge list. Splitting leaves several vertices with the same feature, so more than one neighbour
// can fit; the thread is then followed further until one is left, none is left or it ends. A
// caller may take the answer as unique only if res has exactly one entry.
void FeatureThreadGraphSplit::match(Vertex v, const std::vector<Feature>& r, int pos, bool forward,
                                    std::vector<std::pair<int, std::vector<Vertex>>>& res) const
{
    const FeatureThreadGraph& g = *graph;
    res.clear();
    if (pos < 0 || pos >= (int)r.size())
        return;
    const std::vector<size_t>& cand = forward ? g.outEdges(v) : g.inEdges(v);
    for (size_t i = 0; i < cand.size(); ++i) {
        const Vertex w = forward ? g.edges[cand[i]].target : g.edges[cand[i]].source;
        if (g.v2features[w] == r[pos])
            res.push_back({(int)i, {w}});
    }
    int p = forward ? pos + 1 : pos - 1;
    while (res.size() >= 2 && p >= 0 && p < (int)r.size()) {
        std::vector<std::pair<int, std::vector<Vertex>>> next;
        // Each candidate keeps the set of vertices its paths have reached so far. If V7 and V12
        // both carry the thread's next feature but only V12 leads on to the one after, V7 gets an
        // empty set and drops out. The set also merges paths that meet again.
        for (auto& [i, frontier] : res) {
            std::set<Vertex> reach;
            for (Vertex u : frontier) {
                const std::vector<size_t>& list = forward ? g.outEdges(u) : g.inEdges(u);
                for (size_t e : list) {
                    const Vertex w = forward ? g.edges[e].target : g.edges[e].source;
                    if (g.v2features[w] == r[p])
                        reach.insert(w);
                }
            }
            if (!reach.empty())
                next.push_back({i, std::vector<Vertex>(reach.begin(), reach.end())});
        }
        res.swap(next);
        p += forward ? 1 : -1;
    }
}

// Counts, for each pair of incoming and outgoing neighbour, the threads that run through the whole
// chain and settle on exactly one neighbour at each side. Needs prepareXShape first, for the
// zeroed table.
void FeatureThreadGraphSplit::countLinks(XShape& xs) const
{
    auto it = feature_index.find(xs.features.front());
    if (it == feature_index.end())
        return;
    std::vector<std::pair<int, std::vector<Vertex>>> res;
    for (const auto& [t, l] : feature_threads[it->second]) {
        const auto& r = (*threads)[t].features;
        // The thread needs a feature before the chain and one after it. For a chain of 2, a thread
        // of 4 features that meets it at l = 1 passes, as 4 - 1 > 2; one of 3 features does not.
        if (r.size() - l <= xs.vs.size() || l == 0)
            continue;
        bool onChain = true;
        for (size_t m = 0; m < xs.vs.size() && onChain; ++m)
            onChain = r[l + m] == xs.features[m];
        if (!onChain)
            continue;
        match(xs.vs.back(), r, (int)(l + xs.vs.size()), true, res);
        if (res.size() != 1)
            continue;
        const int j = res[0].first;
        match(xs.vs.front(), r, (int)l - 1, false, res);
        if (res.size() == 1)
            ++xs.in_out_cnt[res[0].first][j].count;
    }
}

// Gives each linked pair of neighbours a chain of its own. With only cells [0][0] = 8 and [1][1] =
// 7 linked, the original chain joins the first pair with weight 8 and a copy joins the second with
// weight 7. Neighbours are returned in touched because their degrees have changed.
void FeatureThreadGraphSplit::splitXShape(XShape& xs, std::set<Vertex>& touched)
{
    FeatureThreadGraph& g = *graph;
    const Vertex c0 = xs.vs.front(), ck = xs.vs.back();
    // Every edge between the neighbours and the chain goes first, and the linked ones are added
    // back below. A neighbour with no linked cell thus ends up detached from the chain. The lists
    // are walked from the back because removeEdge erases from them.
    for (Vertex u : xs.in_vs)
        for (size_t k = g.outEdges(u).size(); k-- > 0;) {
            const size_t e = g.outEdges(u)[k];
            if (g.edges[e].target == c0)
                g.removeEdge(e);
        }
    for (Vertex w : xs.out_vs)
        for (size_t k = g.inEdges(w).size(); k-- > 0;) {
            const size_t e = g.inEdges(w)[k];
            if (g.edges[e].source == ck)
                g.removeEdge(e);
        }
    touched.clear();
    touched.insert(xs.in_vs.begin(), xs.in_vs.end());
    touched.insert(xs.out_vs.begin(), xs.out_vs.end());
    bool first = true;
    if (debug) {
        fprintf(stderr, "Split result : ");
        for (const auto& row : xs.in_out_cnt)
            for (const LinkCell& c : row)
                fprintf(stderr, " %d", c.linked);
        fprintf(stderr, " ");
    }
    for (size_t i = 0; i < xs.n_in; ++i)
        for (size_t j = 0; j < xs.n_out; ++j) {
            const LinkCell& cell = xs.in_out_cnt[i][j];
            if (!cell.linked)
                continue;
            const int w = cell.count;
            Vertex s = c0, t = ck;
            // The first linked cell reuses the original vertices, so no unconnected chain is left
            // over; later cells get copies.
            if (!first) {
                Vertex prev = 0;
                for (size_t m = 0; m < xs.vs.size(); ++m) {
                    const Vertex c = g.addNode(g.v2features[xs.vs[m]]);
                    if (m == 0)
                        s = c;
                    else
                        g.addEdge(prev, c, w);
                    prev = c;
                }
                t = prev;
            }
            first = false;
            assert(xs.in_vs[i] != t && s != xs.out_vs[j] &&
                   "(xshape->in_vs[in] != t) && (s != xshape->out_vs[out])");
            g.addEdge(xs.in_vs[i], s, w);
            g.addEdge(t, xs.out_vs[j], w);
            if (debug)
                fprintf(stderr, " V%d=>(V%d..V%d)=>V%d", (int)xs.in_vs[i], (int)s, (int)t, (int)xs.out_vs[j]);
        }
    if (debug)
        fprintf(stderr, "\n");
}

namespace {

void printXShape(const FeatureThreadGraphSplit::XShape& xs)
{
    fprintf(stderr, "V");
    for (size_t i = 0; i < xs.vs.size(); ++i)
        fprintf(stderr, i ? ",%d" : "%d", (int)xs.vs[i]);
    fprintf(stderr, " P");
    for (size_t i = 0; i < xs.features.size(); ++i)
        fprintf(stderr, i ? ",%d/%d" : "%d/%d", (int)xs.features[i].locus, xs.features[i].allele);
    fprintf(stderr, " len=%d stage=%d priority=%f", (int)xs.len, xs.stage, xs.priority);
}

void printSides(const FeatureThreadGraph& g, const FeatureThreadGraphSplit::XShape& xs)
{
    fprintf(stderr, " in %d :", (int)xs.in_vs.size());
    for (auto v : xs.in_vs)
        fprintf(stderr, " V%d_P%d/%d", (int)v, (int)g.v2features[v].locus, g.v2features[v].allele);
    fprintf(stderr, " out %d :", (int)xs.out_vs.size());
    for (auto v : xs.out_vs)
        fprintf(stderr, " V%d_P%d/%d", (int)v, (int)g.v2features[v].locus, g.v2features[v].allele);
}

}  // namespace

// Splits shapes until the queue is empty. The queue owns its shapes, and each one popped is either
// deleted or pushed back. spare is a shape allocated in advance: it is handed to the queue when
// findXShape succeeds, and the last one is freed at the end.
void FeatureThreadGraphSplit::splitByReadThread()
{
    // The queue puts on top what compares as least late: a lower stage first, then a lower
    // priority value, which is the shorter chain. Short chains are spanned by threads more easily.
    auto later = [](const XShape* a, const XShape* b) {
        return a->stage != b->stage ? a->stage > b->stage : a->priority > b->priority;
    };
    std::priority_queue<XShape*, std::deque<XShape*>, decltype(later)> queue(later);
    // Start vertices of the shapes now in the queue. It keeps a shape from being queued twice, so
    // each path that deletes a shape must erase its start here too.
    std::set<Vertex> xshape_vs;
    XShape* spare = new XShape();
    for (Vertex v = 0; v < graph->numVertices(); ++v)
        if (findXShape(v, *spare)) {
            if (debug) {
                fprintf(stderr, "Find a x shape in %d out %d : ", (int)graph->inEdges(v).size(),
                        (int)graph->outEdges(spare->vs.back()).size());
                printXShape(*spare);
                fprintf(stderr, "\n");
            }
            queue.push(spare);
            xshape_vs.insert(v);
            spare = new XShape();
        }
    std::set<Vertex> touched;
    while (!queue.empty()) {
        XShape* xs = queue.top();
        queue.pop();
        if (!prepareXShape(*xs)) {
            if (debug) {
                fprintf(stderr, "Remove a invalid x shape : ");
                printXShape(*xs);
                printSides(*graph, *xs);
                fprintf(stderr, "\n");
            }
            xshape_vs.erase(xs->vs.front());
            delete xs;
            continue;
        }
        if (debug) {
            fprintf(stderr, "Split a x shape : ");
            printXShape(*xs);
            printSides(*graph, *xs);
            fprintf(stderr, " ");
        }
        if (xs->stage == 1) {
            if (debug)
                fprintf(stderr, "can't split for stage 1\n");
            xshape_vs.erase(xs->vs.front());
            delete xs;
            continue;
        }
        if (debug)
            fprintf(stderr, "\n");
        countLinks(*xs);
        int tot_cnt = 0;
        for (const auto& row : xs->in_out_cnt)
            for (const LinkCell& c : row)
                tot_cnt += c.count;
        bool split = true;
        // With ten or more spanning threads, weak pairs may be cut off. For min_count 5, min_ratio
        // 0.1 and 40 threads, a cell needs 4, since 40 * 0.1 is below the count of 5 that would
        // also do.
        if (tot_cnt > 9) {
            for (auto& row : xs->in_out_cnt)
                for (LinkCell& c : row)
                    c.linked = c.count >= min_count || (double)c.count >= tot_cnt * min_ratio;
        } else {
            for (auto& row : xs->in_out_cnt)
                for (LinkCell& c : row)
                    c.linked = c.count != 0;
            // With few threads each non-zero cell counts as a link, but the split goes ahead only
            // if no neighbour would be cut off. Counts 3 0 / 0 2 are split; 3 0 / 2 0 are not, as
            // the second outgoing neighbour has no thread.
            for (size_t i = 0; i < xs->n_in && split; ++i) {
                bool any = false;
                for (size_t j = 0; j < xs->n_out; ++j)
                    any |= xs->in_out_cnt[i][j].linked != 0;
                split = any;
            }
            for (size_t j = 0; j < xs->n_out && split; ++j) {
                bool any = false;
                for (size_t i = 0; i < xs->n_in; ++i)
                    any |= xs->in_out_cnt[i][j].linked != 0;
                split = any;
            }
        }
        if (debug) {
            fprintf(stderr, " in_out_cnt:");
            for (const auto& row : xs->in_out_cnt)
                for (const LinkCell& c : row)
                    fprintf(stderr, " %d", c.count);
            fprintf(stderr, " tot_cnt:%d spliited:%c  in_out_link:", tot_cnt, split ? 't' : 'f');
            for (const auto& row : xs->in_out_cnt)
                for (const LinkCell& c : row)
                    fprintf(stderr, " %d", c.linked);
            fprintf(stderr, "\n");
        }
        if (!split) {
            if (debug)
                fprintf(stderr, "Can't be splitted.\n");
            // The shape now ranks behind all those of stage 0 and is discarded when it comes up
            // again. Its start stays in xshape_vs meanwhile, so it is not found anew. Changing
            // stage is allowed here because the shape is out of the queue.
            ++xs->stage;
            queue.push(xs);
            continue;
        }
        splitXShape(*xs, touched);
        xshape_vs.erase(xs->vs.front());
        for (Vertex x : touched) {
            // A split can give a neighbour more edges: if one incoming vertex is linked to both
            // outgoing ones, it now has two outgoing edges and may end a new shape. findXShape
            // wants the start of a chain, so the walk goes back over single edges to reach it; b
            // != x stops it on a loop.
            Vertex b = x;
            if (graph->inEdges(x).size() == 1) {
                b = graph->edges[graph->inEdges(x)[0]].source;
                while (graph->inEdges(b).size() == 1 && b != x && graph->outEdges(b).size() == 1)
                    b = graph->edges[graph->inEdges(b)[0]].source;
            }
            if (graph->inEdges(b).size() >= 2 && !xshape_vs.count(b) && findXShape(b, *spare)) {
                if (debug) {
                    fprintf(stderr, "Find a new x shape in %d out %d : ", (int)graph->inEdges(b).size(),
                            (int)graph->outEdges(spare->vs.back()).size());
                    printXShape(*spare);
                    fprintf(stderr, "\n");
                }
                queue.push(spare);
                xshape_vs.insert(b);
                spare = new XShape();
            }
        }
        if (debug) {
            fprintf(stderr, "Double check %d xshapes : ", (int)queue.size());
            int count = 0;
            XShape probe;
            // Debug check: a full scan of the graph should find as many shapes as the queue and
            // xshape_vs hold.
            for (Vertex v = 0; v < graph->numVertices(); ++v)
                if (findXShape(v, probe)) {
                    ++count;
                    printXShape(probe);
                    fprintf(stderr, " ");
                }
            fprintf(stderr, " peakmem=%d\n", (int)(getPeakMemory() >> 20));
            if (count != (int)queue.size() || count != (int)xshape_vs.size()) {
                fprintf(stderr, "Mismatch exp %d real %d xshape_vs %d :", count, (int)queue.size(),
                        (int)xshape_vs.size());
                for (Vertex v : xshape_vs)
                    fprintf(stderr, " V%d_P%d/%d", (int)v, (int)graph->v2features[v].locus,
                            graph->v2features[v].allele);
                fprintf(stderr, "\n");
            }
            writeDot(std::to_string(dotCounter++).c_str());
        }
        delete xs;
    }
    delete spare;
}

// ---- diploid dynamic programming -----------------------------------------------------------------------------

bool FeatureThreadGraphSplit::isLinked(Vertex a, Vertex b) const
{
    if (graph->hasEdge(a, b))
        return true;
    // A break in the graph between two loci may be jumped when b has no way in or a has no way
    // out. Such a jump has no edge behind it and is charged a penalty in callDipoldyByDP.
    return graph->inEdges(b).empty() || graph->outEdges(a).empty();
}

// Tells whether some path from v spells the thread from position depth on. Loci must agree, an
// allele of -1 on either side fits any other, and a path that runs out of graph before the thread
// ends still counts as a match.
bool FeatureThreadGraphSplit::fullMatch(Vertex v, const FeatureThread& ft, size_t depth) const
{
    if (depth >= ft.features.size())
        return true;
    const Feature& g = graph->v2features[v];
    const Feature& c = ft.features[depth];
    if (g.locus != c.locus)
        return false;
    if (g.allele != c.allele && g.allele != -1 && c.allele != -1)
        return false;
    if (depth + 1 == ft.features.size() || graph->outEdges(v).empty())
        return true;
    for (size_t e : graph->outEdges(v))
        if (fullMatch(graph->edges[e].target, ft, depth + 1))
            return true;
    return false;
}

namespace {

// One haplotype pair at one locus. The paths themselves are kept as back pointers; the thread sets as counts
// (matched threads are final, and a thread leaves both halves' carried lists at the same locus, so the union of
// the matched threads is carried as one count).
struct DPNode {
    // Equal vertices mean that both haplotypes carry the same feature at this locus.
    size_t v1 = 0, v2 = 0;
    std::vector<std::pair<int, int>> tp1, tp2;  // carried threads and positions
    int m1 = 0, m2 = 0, mu = 0;                 // matched threads of each half, and of both together
    int pen1 = 0, pen2 = 0;
    int prev = -1;                              // previous node index, -1: start
    bool swapped = false;                       // the previous node was taken with its halves exchanged
    bool set = false;
};

}  // namespace

// Chooses two paths through the loci so that as many threads as possible fit at least one of them,
// less the penalties for jumps. On success haps holds the two paths with one feature per locus,
// and same marks loci where both use one vertex. On failure haps is empty and same is left as it
// was, so the return value must be checked. features must be grouped by locus.
bool FeatureThreadGraphSplit::callDipoldyByDP(std::vector<std::vector<Feature>>& haps,
                                               std::vector<unsigned char>& same)
{
    const FeatureThreadGraph& g = *graph;
    const std::vector<FeatureThread>& th = *threads;
    std::vector<uint32_t> locs;
    std::map<uint32_t, int> loc2Varidx;
    for (const Feature& f : *features)
        if (locs.empty() || locs.back() != f.locus) {
            loc2Varidx[f.locus] = (int)locs.size();
            locs.push_back(f.locus);
        }
    const size_t nLoc = locs.size();
    std::vector<std::vector<int>> locThreads(nLoc);
    for (size_t t = 0; t < th.size(); ++t) {
        // Each thread is filed once, under the locus of its first feature; it joins the candidate
        // paths there.
        if (th[t].features.empty())
            continue;
        auto it = loc2Varidx.find(th[t].features[0].locus);
        if (it != loc2Varidx.end())
            locThreads[it->second].push_back((int)t);
    }
    std::vector<std::vector<Vertex>> locVertices(nLoc);
    for (Vertex v = 0; v < g.numVertices(); ++v) {
        auto it = loc2Varidx.find(g.v2features[v].locus);
        if (it != loc2Varidx.end())
            locVertices[it->second].push_back(v);
    }
    if (debug)
        for (size_t x = 0; x < nLoc; ++x) {
            int nf = 0;
            for (const Feature& f : *features)
                nf += f.locus == locs[x];
            fprintf(stderr, "idx %d loc %d nFeature %d nThread %d nV %d : ", (int)x, (int)locs[x], nf,
                    (int)locThreads[x].size(), (int)locVertices[x].size());
            for (int t : locThreads[x])
                fprintf(stderr, " R%d", t);
            fprintf(stderr, "\n");
        }
    haps.clear();
    // stamp marks the threads seen in the current generation, so raising the counter empties the
    // set without clearing the vector.
    std::vector<int> stamp(th.size(), -1);
    int generation = 0;
    auto countUnion = [&](const std::vector<std::pair<int, int>>& a, const std::vector<std::pair<int, int>>& b) {
        ++generation;
        int n = 0;
        for (const auto& x : a)
            if (stamp[x.first] != generation) {
                stamp[x.first] = generation;
                ++n;
            }
        for (const auto& x : b)
            if (stamp[x.first] != generation) {
                stamp[x.first] = generation;
                ++n;
            }
        return n;
    };
    // Extends one half: carried threads that end are matched, ones that disagree are dropped.
    auto advance = [&](const std::vector<std::pair<int, int>>& in, const Feature& f,
                       std::vector<std::pair<int, int>>& out, std::vector<int>& ended) {
        out.clear();
        ended.clear();
        for (const auto& [t, p] : in) {
            const auto& ft = th[t].features;
            if (p + 1 >= (int)ft.size())
                ended.push_back(t);
            else if (ft[p + 1] == f || ft[p + 1].allele < 0)
                out.emplace_back(t, p + 1);
        }
    };
    std::vector<std::vector<DPNode>> table(nLoc);
    std::vector<std::pair<int, int>> c1, c2;
    std::vector<int> e1, e2;
    for (size_t x = 0; x < nLoc; ++x) {
        const std::vector<Vertex>& V = locVertices[x];
        std::vector<DPNode>& cur = table[x];
        for (size_t j = 0; j < V.size(); ++j)
            for (size_t k = j; k < V.size(); ++k) {
                DPNode n;
                n.v1 = V[j];
                n.v2 = V[k];
                cur.push_back(n);
            }
        if (debug)
            fprintf(stderr, "Dynamic programming for varidx %d Loc %d nV %d Node %d\n", (int)x, (int)locs[x],
                    (int)V.size(), (int)cur.size());
        // Without nodes at the previous locus there is nothing to extend, and the nodes here begin
        // new paths with empty lists and zero counts.
        const std::vector<DPNode>* prev = x > 0 && !table[x - 1].empty() ? &table[x - 1] : nullptr;
        // Threads starting here whose first feature fits a vertex (penalty counts).
        auto startCount = [&](Vertex v) {
            int n = 0;
            for (int t : locThreads[x]) {
                const Feature& f0 = th[t].features[0];
                if (f0 == g.v2features[v] || f0.allele < 0)
                    ++n;
            }
            return n;
        };
        for (DPNode& node : cur) {
            if (!prev) {
                node.set = true;
                continue;
            }
            int best = -1;
            const int s1 = startCount(node.v1), s2 = node.v1 == node.v2 ? s1 : startCount(node.v2);
            for (size_t pi = 0; pi < prev->size(); ++pi) {
                const DPNode& P = (*prev)[pi];
                if (!P.set)
                    continue;  // a pair that no path reaches carries none on
                // Pairs are stored in one order only (j <= k), so each previous pair is tried both
                // ways round. The exchanged order comes first and a later score must be strictly
                // higher, so it wins ties.
                for (int o = 0; o < 2; ++o) {
                    const bool sw = o == 0;
                    const size_t pv1 = sw ? P.v2 : P.v1, pv2 = sw ? P.v1 : P.v2;
                    if (!isLinked(pv1, node.v1) || !isLinked(pv2, node.v2))
                        continue;
                    const auto& ptp1 = sw ? P.tp2 : P.tp1;
                    const auto& ptp2 = sw ? P.tp1 : P.tp2;
                    advance(ptp1, g.v2features[node.v1], c1, e1);
                    advance(ptp2, g.v2features[node.v2], c2, e2);
                    int pen1 = sw ? P.pen2 : P.pen1, pen2 = sw ? P.pen1 : P.pen2;
                    // A jump costs the smaller of the two carried lists, capped by the threads
                    // starting here that fit the vertex. With lists of 5 and 3 and 4 starting
                    // threads the charge is min(3, 4) = 3.
                    const int d = (int)std::min(ptp1.size(), ptp2.size());
                    if (!g.hasEdge(pv1, node.v1))
                        pen1 += std::min(d, s1);
                    if (!g.hasEdge(pv2, node.v2))
                        pen2 += std::min(d, s2);
                    // Newly matched threads of both halves together.
                    ++generation;
                    // This count must be finished before countUnion is called below, which starts
                    // a new generation in the same stamp vector.
                    int fresh = 0;
                    for (int t : e1)
                        if (stamp[t] != generation) {
                            stamp[t] = generation;
                            ++fresh;
                        }
                    for (int t : e2)
                        if (stamp[t] != generation) {
                            stamp[t] = generation;
                            ++fresh;
                        }
                    const int newMu = P.mu + fresh;
                    const int matches = newMu + countUnion(c1, c2);
                    const int score = matches - pen1 - pen2;
                    // The first reachable predecessor is taken whatever its score, as penalties
                    // can push it below the initial -1.
                    if (!node.set || score > best) {
                        best = score;
                        node.set = true;
                        node.prev = (int)pi;
                        node.swapped = sw;
                        node.tp1 = c1;
                        node.tp2 = c2;
                        node.m1 = (sw ? P.m2 : P.m1) + (int)e1.size();
                        node.m2 = (sw ? P.m1 : P.m2) + (int)e2.size();
                        node.mu = newMu;
                        node.pen1 = pen1;
                        node.pen2 = pen2;
                    }
                }
            }
        }
        for (DPNode& node : cur) {
            if (!node.set)
                continue;
            // Threads starting here join after the transition, so they are first advanced at the
            // next locus. One that fits both halves is put in both lists, and countUnion counts it
            // once.
            for (int t : locThreads[x]) {
                const FeatureThread& ft = th[t];
                const Feature& f0 = ft.features[0];
                if (f0 == g.v2features[node.v1] || f0.allele < 0)
                    if (ft.features.size() == 1 || fullMatch(node.v1, ft, 0))
                        node.tp1.emplace_back(t, 0);
                if (f0 == g.v2features[node.v2] || f0.allele < 0)
                    if (ft.features.size() == 1 || fullMatch(node.v2, ft, 0))
                        node.tp2.emplace_back(t, 0);
            }
        }
        // The previous locus's carried lists are no longer needed.
        if (prev)
            for (DPNode& p : table[x - 1]) {
                std::vector<std::pair<int, int>>().swap(p.tp1);
                std::vector<std::pair<int, int>>().swap(p.tp2);
            }
    }
    if (nLoc == 0 || table[nLoc - 1].empty())
        return false;
    const std::vector<DPNode>& last = table[nLoc - 1];
    // Starting from 0 means that a path pair without a positive score is not accepted.
    int bestScore = 0, bestIdx = -1;
    for (size_t i = 0; i < last.size(); ++i) {
        if (!last[i].set)
            continue;
        const int score = last[i].mu + countUnion(last[i].tp1, last[i].tp2) - last[i].pen1 - last[i].pen2;
        if (score > bestScore) {
            bestScore = score;
            bestIdx = (int)i;
        }
    }
    if (bestIdx < 0)
        return false;
    const DPNode& w = last[bestIdx];
    const int total = w.mu + countUnion(w.tp1, w.tp2);
    const int sizeA = w.m1 + countUnion(w.tp1, {});
    const int sizeB = w.m2 + countUnion(w.tp2, {});
    // a counts the threads that fit the second half only, b those that fit the first only. Threads
    // fitting both say nothing about the balance and cancel out.
    const int a = total - sizeA, b = total - sizeB;
    const int n = a + b;
    if (n == 0)
        return false;
    // Measures how far the split between the halves is from even, in standard deviations of a fair
    // coin. For a = 4 and b = 12 it is (8 - 4) * 2 / 4 = 2 and passes; for 2 and 14 it is 3 and
    // the call is rejected. n / 2 is an integer division, so 4 against 5 gives 0.
    const double stat = (n / 2 - std::min(a, b)) * 2.0 / sqrt((double)n);
    if (!(stat < 3.0))
        return false;
    // Trace the winner back, locus by locus; a locus without nodes restarts the paths.
    std::vector<Feature> h1(nLoc), h2(nLoc);
    same.assign(nLoc, 0);
    int idx = bestIdx;
    bool flipped = false;
    size_t x = nLoc;
    while (x-- > 0) {
        // A node without predecessor ends the trace. Loci before it keep default features and a
        // same value of 0.
        if (idx < 0 || table[x].empty())
            break;
        const DPNode& node = table[x][idx];
        const Vertex a1 = flipped ? node.v2 : node.v1, a2 = flipped ? node.v1 : node.v2;
        h1[x] = g.v2features[a1];
        h2[x] = g.v2features[a2];
        same[x] = node.v1 == node.v2;
        // Updated after this locus has been written, because swapped describes how the node
        // relates to the one before it. Two exchanges along the way cancel each other.
        if (node.swapped)
            flipped = !flipped;
        idx = node.prev;
    }
    haps.push_back(std::move(h1));
    haps.push_back(std::move(h2));
    return true;
}

}  // namespace PHASER
