// The clustering stage of LongReadSV: signature groups, per-read indel chaining, one-signature candidates merged
// by a neighbour scan and an agglomerative tree, depth annotation and filters, linked insertions, and the
// candidate file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <set>

#include "algo/sv/LongReadSV.h"
#include "base/Exception.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "base/thread_coop.h"

namespace {

// The branch keeps the unsigned subtraction from wrapping when a is the smaller one.
uint32_t lrsvUDist(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Contig names compared without a leading "chr".
const char* lrsvBareName(const char* name) { return strncmp(name, "chr", 3) == 0 ? name + 3 : name; }

int lrsvPeakMiB() { return (int)(getPeakMemory() >> 20); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Distance, annotation, scan and tree

double SvCluster::candidateDistance(const SVCandidate& a, const SVCandidate& b) const {
    // 1000 stands for "not comparable". It keeps such pairs apart as long as cluster_tree_max_dist
    // is below it.
    if (a.bnds[0].tid != b.bnds[0].tid || a.bnds[1].tid != b.bnds[1].tid || a.bnds[0].strand != b.bnds[0].strand ||
        a.bnds[1].strand != b.bnds[1].strand || a.kind != b.kind)
        return 1000;
    int sa = 0, sb = 0;
    const int ta = a.getSvType(sa, param.max_sv_size);
    const int tb = b.getSvType(sb, param.max_sv_size);
    if (ta != tb) return 1000;
    if (ta == SV_INS || ta == SV_DEL) {
        const double spanA = lrsvUDist(a.bnds[1].pos, a.bnds[0].pos);
        const double spanB = lrsvUDist(b.bnds[1].pos, b.bnds[0].pos);
        const uint32_t midA = (a.bnds[0].pos + a.bnds[1].pos) / 2;
        const uint32_t midB = (b.bnds[0].pos + b.bnds[1].pos) / 2;
        // Differences are measured against the largest length or span of the two, so long events
        // may differ by more bases than short ones. Two deletions of len 0 with spans 1000 and 900
        // and midpoints 50 apart score 0.5 + 0.05 = 0.55.
        const double q = std::max({(double)a.len, (double)b.len, spanA, spanB});
        return 10 * 0.5 * (std::fabs((double)a.len - (double)b.len) + std::fabs(spanA - spanB)) / q +
               (double)lrsvUDist(midA, midB) / q;
    }
    // Other types have no span to scale by, so a fixed 500 bases is used. A length difference of
    // 50 with both breakends 100 apart gives 1 + 0.2 = 1.2.
    return 10 * std::fabs((double)a.len - (double)b.len) / 500 +
           0.5 * ((double)lrsvUDist(a.bnds[0].pos, b.bnds[0].pos) + (double)lrsvUDist(a.bnds[1].pos, b.bnds[1].pos)) /
               500;
}

void SvCluster::printSig(const SvEdgeSignature& s) const {
    s.print(stderr, contigs);
    fprintf(stderr, "\t%s", s.name.c_str());
}

void SvCluster::printCand(const SVCandidate& c) const { c.print(stderr, contigs); }

// Fills the depths, spreads and filter of a candidate from the coverage bins and its reads. The
// results depend on positions, cnt, len and reads, so it has to run again after any of them
// changes, as generate_sv does after a merge.
void SvCluster::annotateBnds(SVCandidate& c) const {
    // Candidates without kind are links for generate_sv and get neither depth nor filter.
    if (!c.kind) return;
    int size = 0;
    const int type = c.getSvType(size, param.max_sv_size);
    const uint32_t bin = (uint32_t)param.coverage_bin_size;
    const uint32_t flank = (uint32_t)param.depth_flank_bins;
    auto row = [&](int32_t tid) -> const std::vector<uint64_t>* {
        if (tid < 0 || (size_t)tid >= contig_coverage.size() || contig_coverage[(size_t)tid].empty()) return nullptr;
        return &contig_coverage[(size_t)tid];
    };
    for (int ib = 0; ib < 2; ++ib) {
        const std::vector<uint64_t>* bins = row(c.bnds[ib].tid);
        if (!bins) {
            // A contig without bins (only a damaged or foreign coverage file gives one) has no depth.
            c.bnd_dp_near[ib] = c.bnd_dp_far[ib] = 0;
            continue;
        }
        const uint32_t last = (uint32_t)bins->size() - 1;
        const uint32_t p = c.bnds[ib].pos;
        uint32_t nearIdx = 0, farIdx = 0;
        // The near bin lies on the side that the strand points to. With bins of 100 and position
        // 1050, a true strand gives bin 10 and a false one gives bin 11; two flank bins further
        // out are 8 and 13.
        if (c.bnds[ib].strand) {
            nearIdx = p > 0 ? (p - 1) / bin : 0;
        } else {
            // The sum is formed in 64 bits so that a position near the upper limit does not wrap.
            nearIdx = (uint32_t)(((uint64_t)p + bin) / bin);
        }
        if (nearIdx > last) {
            if (debug > 0) {
                fprintf(stderr, "fail to annotate bnd[%d] idx %d, contig_coverage[c.bnds[ib].tid].size() %d : ", ib,
                        (int)nearIdx, (int)bins->size());
                printCand(c);
                fputc('\n', stderr);
            }
            // A breakend in the last bin with a false strand points one bin past the end, so the
            // last bin is used instead.
            nearIdx = last;
        }
        if (c.bnds[ib].strand)
            farIdx = nearIdx > flank ? nearIdx - flank : 0;
        else
            farIdx = std::min(nearIdx + flank, last);
        c.bnd_dp_near[ib] = (int64_t)(*bins)[nearIdx];
        c.bnd_dp_far[ib] = (int64_t)(*bins)[farIdx];
    }
    if (type == SV_DEL) {
        const std::vector<uint64_t>* bins = row(c.bnds[0].tid);
        const uint32_t mid = (c.bnds[0].pos + c.bnds[1].pos) / 2;
        c.mid_dp = bins ? (int64_t)(*bins)[std::min<size_t>(mid / bin, bins->size() - 1)] : 0;
    }
    // Zero depths are left out of the mean: 30, 0, 20 and 40 give a mean of 30 over three values,
    // with a maximum of 40.
    uint64_t n = 0, maxDp = 0, sum = 0;
    auto add = [&](int64_t v) {
        if (v == 0) return;
        ++n;
        maxDp = std::max(maxDp, (uint64_t)v);
        sum += (uint64_t)v;
    };
    add(c.bnd_dp_near[0]);
    add(c.bnd_dp_far[0]);
    add(c.bnd_dp_near[1]);
    add(c.bnd_dp_far[1]);
    if (type == SV_DEL) add(c.mid_dp);
    const uint64_t mean = n ? sum / n : 0;
    // A spread needs two reads, because the divisor is the count minus one; with fewer, var is
    // left as it was. What var stores is the standard deviation: 100, 102 and 104 give 2.
    if (c.reads.size() >= 2) {
        std::vector<double> lists[3];
        for (const auto& [readName, info] : c.reads) {
            lists[0].push_back(info.pos0);
            lists[1].push_back(info.pos1);
            lists[2].push_back(info.svlen);
        }
        for (int k = 0; k < 3; ++k) {
            double m = 0;
            for (double v : lists[k]) m += v;
            m /= (double)lists[k].size();
            double ss = 0;
            for (double v : lists[k]) ss += (v - m) * (v - m);
            c.var[k] = std::sqrt(ss / (double)(lists[k].size() - 1));
        }
    }
    // The filter is a set of bits: 1 for depth too high, 2 for depth too low, 4 for too few
    // supporting reads. The variable high holds the value to use if the maximum is also too large,
    // so a candidate with both depth problems gets 3.
    int filter = 0, high = 1;
    if (n == 0 || (int32_t)mean < param.min_dp) {
        filter = 2;
        high = 3;
    }
    if ((int32_t)maxDp >= param.max_depth) filter = high;
    // A mean depth of 30 asks for 4.5 reads, hence at least 5.
    double required = (double)mean * 0.1 + 1.5;
    // Long insertions are spanned by fewer reads, so less support is asked for: size 3000 with an
    // average read of 10000 halves the 4.5 to 2.25. The lower bound of 0 stops the factor from
    // turning negative for insertions longer than the reads.
    if (type == SV_INS) required *= std::max(0.0, 1 - (double)(size + 2000) / (double)avg_read_len);
    if (c.cnt < required) filter |= 4;
    c.filter = filter;
}

// A single pass that joins runs of neighbours, so its input must be sorted. It shortens the list
// before cluster_tree, which compares every pair.
void SvCluster::cluster_scan(const std::deque<SVCandidate>& in, std::deque<SVCandidate>& out) const {
    if (debug > 1) fprintf(stderr, "cluster_scan\n");
    const size_t before = out.size();
    size_t o = 0;
    while (o < in.size()) {
        // The test uses the two original neighbours, not the merged candidate, so a run can
        // stretch further than the threshold from its first to its last member.
        size_t i = o + 1;
        while (i < in.size() && candidateDistance(in[i - 1], in[i]) <= param.cluster_tree_max_dist) ++i;
        SVCandidate c = in[o];
        for (size_t k = o + 1; k < i; ++k) c.merge(in[k]);
        out.push_back(std::move(c));
        o = i;
    }
    if (debug > 1) {
        fprintf(stderr, "After merge, tot candidates %d, results %d : \n", (int)in.size(), (int)(out.size() - before));
        for (size_t k = before; k < out.size(); ++k) {
            printCand(out[k]);
            fputc('\n', stderr);
        }
    }
}

// Merges the closest pairs first. Merged candidates are appended to in as new tree nodes, so in
// grows here, and those nodes that end without a parent become the result.
void SvCluster::cluster_tree(std::deque<SVCandidate>& in, std::deque<SVCandidate>& out) const {
    if (debug > 1) fprintf(stderr, "cluster_tree\n");
    if (in.empty()) return;
    const size_t n0 = in.size();
    // A node that is its own parent is a root. The vector has to grow in step with in, one entry
    // per candidate.
    std::vector<size_t> parent(n0);
    for (size_t k = 0; k < n0; ++k) parent[k] = k;
    std::vector<int> sizes;
    if (debug > 1)
        for (const SVCandidate& c : in) {
            int s = 0;
            c.getSvType(s, param.max_sv_size);
            sizes.push_back(s);
        }
    struct Pair {
        size_t i, j;
        double d;
    };
    std::vector<Pair> pairs;
    // Only the incoming candidates are paired; distances that involve merged nodes are worked out
    // when a pair comes up.
    for (size_t i = 0; i < n0; ++i)
        for (size_t j = i + 1; j < n0; ++j) {
            const double d = candidateDistance(in[i], in[j]);
            if (d <= param.cluster_tree_max_dist) pairs.push_back({i, j, d});
        }
    // The stable sort keeps pairs of equal distance in index order, so the same input gives the
    // same tree.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.d < b.d; });
    auto root = [&](size_t k) {
        size_t r = k;
        while (parent[r] != r) r = parent[r];
        // Each node on the way is pointed straight at the root, which keeps later searches short.
        while (parent[k] != r) {
            const size_t next = parent[k];
            parent[k] = r;
            k = next;
        }
        return r;
    };
    // Holds root pairs that share a read, in both orders. A root that merges with something else
    // gets a new number, so its new combination is tested again.
    std::set<std::pair<size_t, size_t>> blacklist;
    for (size_t p = 0; p < pairs.size(); ++p) {
        const Pair& pr = pairs[p];
        if (debug > 1) fprintf(stderr, "SigDist %d : id0 %d id1 %d org-dist %f ", (int)p, (int)pr.i, (int)pr.j, pr.d);
        const size_t r0 = root(pr.i), r1 = root(pr.j);
        if (debug > 1) fprintf(stderr, " root0 %d root1 %d ", (int)r0, (int)r1);
        if (r0 == r1) {
            if (debug > 1) fprintf(stderr, "already merged \n");
            continue;
        }
        if (blacklist.count({r0, r1})) {
            if (debug > 1) fprintf(stderr, "in blacklist\n");
            continue;
        }
        // The pair was close as single candidates, but the clusters they now belong to may have
        // drifted apart, so their current roots have to pass the threshold too.
        const double rd = candidateDistance(in[r0], in[r1]);
        if (debug > 1) fprintf(stderr, " root-dist %f ", rd);
        // The negated form also turns away a NaN, which 0/0 in candidateDistance would give for
        // two candidates without length or span.
        if (!(rd <= param.cluster_tree_max_dist)) {
            if (debug > 1) fprintf(stderr, " >Thresh \n");
            continue;
        }
        if (debug > 1) {
            fprintf(stderr, "\nMerge ");
            printCand(in[r0]);
            fprintf(stderr, " and ");
            printCand(in[r1]);
        }
        // Two clusters that carry the same read are kept apart, since that read shows both events
        // separately.
        if (!in[r0].reads.empty() && !in[r1].reads.empty() && !sharedSupportingReads(in[r0], in[r1]).empty()) {
            blacklist.insert({r0, r1});
            blacklist.insert({r1, r0});
            if (debug > 1) fprintf(stderr, " failed due to readname check\n");
            continue;
        }
        // The merge goes into a new node, and r0 and r1 stay in place as inner nodes. Later pairs
        // reach the new node through root, and the final loop leaves the inner ones out because
        // they have a parent.
        SVCandidate merged = in[r0];
        merged.merge(in[r1]);
        in.push_back(std::move(merged));
        const size_t m = in.size() - 1;
        parent.push_back(m);
        parent[r0] = m;
        parent[r1] = m;
        if (debug > 1) {
            fprintf(stderr, " to ");
            printCand(in[m]);
            fprintf(stderr, " by dist %f\n", pr.d);
        }
    }
    if (parent.size() != in.size()) throw RuntimeError("LongReadSV: cluster tree nodes do not match its candidates");
    if (debug > 1) fprintf(stderr, "After merge, tot candidates %d, tree node %d\n", (int)in.size(), (int)parent.size());
    const size_t before = out.size();
    std::vector<size_t> roots;
    for (size_t k = 0; k < in.size(); ++k) {
        if (parent[k] != k) continue;
        roots.push_back(k);
        if (debug > 1 && in[k].cnt > 5) {
            std::vector<int> members;
            for (size_t i = 0; i < n0; ++i)
                if (root(i) == k) members.push_back(sizes[i]);
            std::sort(members.begin(), members.end());
            int own = 0;
            in[k].getSvType(own, param.max_sv_size);
            fprintf(stderr, "root %d ", (int)k);
            printCand(in[k]);
            fprintf(stderr, " svlen %d, exp_svlen %d\n", own, members.empty() ? 0 : members[members.size() / 2]);
        }
        // Depth and filter are worked out only for the final roots, whose positions and reads no
        // longer change within this tree.
        annotateBnds(in[k]);
        out.push_back(in[k]);
    }
    if (debug > 1) {
        fprintf(stderr, "%d org candidates, %d dist, %d tree nodes and %d final candidates\n", (int)n0,
                (int)pairs.size(), (int)parent.size(), (int)(out.size() - before));
        for (size_t k : roots) {
            printCand(in[k]);
            fprintf(stderr, " id=%d\n", (int)k);
        }
    }
}

// Brings one class of candidates into edge order, as the scan needs, then scans and builds the
// tree. Results are appended to out, so several classes can share it.
void SvCluster::mergeClass(std::deque<SVCandidate>& cands, std::deque<SVCandidate>& out) const {
    // The base-class operator is named so that only the edge decides the order, and the stable
    // sort keeps equal edges in their incoming order.
    std::stable_sort(cands.begin(), cands.end(),
                     [](const SVCandidate& a, const SVCandidate& b) { return a.SvEdge::operator<(b); });
    std::deque<SVCandidate> scanned;
    cluster_scan(cands, scanned);
    cluster_tree(scanned, out);
}

// ---------------------------------------------------------------------------------------------------------------
// Groups

std::vector<std::pair<size_t, size_t>> SvCluster::groups(const std::deque<SvEdgeSignature>& sigs) const {
    // The ranges are half-open and cover the signatures without gaps or overlap. The input is
    // expected in sorted order, because only neighbours are compared.
    std::vector<std::pair<size_t, size_t>> out;
    if (sigs.empty()) return out;
    size_t start = 0;
    const uint32_t gap = (uint32_t)param.cluster_max_pos_diff;
    for (size_t v = 1; v < sigs.size(); ++v) {
        const SvEdgeSignature& a = sigs[v - 1];
        const SvEdgeSignature& b = sigs[v];
        // A cut needs both a large enough group and a break between neighbours. With a minimum of
        // 100 and start 0, the first possible cut is at 100, so a small group may run across
        // contigs; candidateDistance then keeps their candidates apart.
        if (v >= start + (size_t)param.cluster_group_min_size &&
            (a.bnds[0].tid != b.bnds[0].tid || a.bnds[1].tid != b.bnds[1].tid || a.kind != b.kind ||
             lrsvUDist(a.bnds[0].pos, b.bnds[0].pos) > gap || lrsvUDist(a.bnds[1].pos, b.bnds[1].pos) > gap)) {
            out.emplace_back(start, v);
            start = v;
        }
    }
    // The rest becomes the last group, whatever its size.
    out.emplace_back(start, sigs.size());
    return out;
}

void SvCluster::cluster(const std::deque<SvEdgeSignature>& sigs, std::deque<SVCandidate>& out) const {
    // The lower bound of 0 keeps a negative setting from turning into a huge size_t, which would
    // reject every input.
    if (sigs.size() < (size_t)std::max(param.min_sv_cluster, 0)) return;
    const std::vector<std::pair<size_t, size_t>> g = groups(sigs);
    if (debug > 0) fprintf(stderr, "SvCluster::cluster : %d groups\n", (int)g.size());
    // With a group number set, that group alone is clustered, and a number past the last group
    // gives no candidates.
    if (param.debug_group >= 0) {
        if ((size_t)param.debug_group < g.size())
            cluster_fine(param.debug_group, sigs, g[(size_t)param.debug_group].first,
                         g[(size_t)param.debug_group].second, out);
        return;
    }
    if (pool && pool->thread_count() != 1 && g.size() > 1) {
        // Each task writes into a deque of its own, so no lock is needed. Appending the parts in
        // group order afterwards gives the same sequence as the serial loop.
        std::vector<std::deque<SVCandidate>> parts(g.size());
        std::vector<std::future<void>> futures;
        futures.reserve(g.size());
        for (size_t k = 0; k < g.size(); ++k)
            futures.push_back(pool->submit([this, &sigs, &parts, &g, k] {
                cluster_fine((int)k, sigs, g[k].first, g[k].second, parts[k]);
            }));
        thread_coop::run(pool, 0);
        // All tasks are waited for before the first get, because get rethrows a task's exception.
        // Leaving the function at that point would otherwise destroy g and parts while other tasks
        // still use them.
        for (std::future<void>& f : futures) f.wait();
        for (std::future<void>& f : futures) f.get();
        for (std::deque<SVCandidate>& part : parts)
            for (SVCandidate& c : part) out.push_back(std::move(c));
        return;
    }
    for (size_t k = 0; k < g.size(); ++k) cluster_fine((int)k, sigs, g[k].first, g[k].second, out);
}

// Splits the signatures in [b, e) into segments, indels and other breakends, joins neighbouring
// indels of one read, turns each signature into a candidate of one read and merges class by class.
// The range must not be empty, as the debug output reads its first and last element.
void SvCluster::cluster_fine(int group, const std::deque<SvEdgeSignature>& sigs, size_t b, size_t e,
                             std::deque<SVCandidate>& out) const {
    const auto begin = std::chrono::steady_clock::now();
    if (debug > 0) {
        fprintf(stderr, "cluster_fine group %d begin, %d signatures : ", group, (int)(e - b));
        printSig(sigs[b]);
        fprintf(stderr, " ===> ");
        printSig(sigs[e - 1]);
        fputc('\n', stderr);
    }
    if (e - b < (size_t)std::max(param.min_sv_cluster, 0)) {
        if (debug > 1) fprintf(stderr, "Skip due to low cov\n");
        return;
    }
    // Indices are added in rising order, so each read keeps its signatures in input order, which
    // the chaining below relies on. The map also fixes the order of the reads by name.
    std::map<std::string, std::vector<size_t>> byRead;
    for (size_t k = b; k < e; ++k) byRead[sigs[k].name].push_back(k);
    std::vector<SvEdgeSignature> segs, indels, bnds;
    const uint32_t mergeDist = (uint32_t)param.merge_dist;
    for (const auto& [readName, list] : byRead) {
        std::vector<SvEdgeSignature> rs, ri, rb;
        for (size_t k : list) {
            const SvEdgeSignature& s = sigs[k];
            if (!s.kind) {
                // A segment serves as a link between two breakends; one no longer than merge_dist
                // is dropped.
                if (s.len > param.merge_dist) rs.push_back(s);
                continue;
            }
            // The difference is taken as signed because the second breakend may lie before the
            // first. Taking the larger of len and max_sv_size lets a long insertion count as an
            // indel as well.
            const bool indel = s.bnds[0].tid == s.bnds[1].tid && s.bnds[0].strand != s.bnds[1].strand &&
                               (int32_t)(s.bnds[1].pos - s.bnds[0].pos) < std::max(s.len, param.max_sv_size);
            if (!indel) {
                rb.push_back(s);
                continue;
            }
            // An indel that starts less than merge_dist behind the end of the previous one joins
            // it: with a distance of 100 and an end at 1100, a start at 1150 is joined and one at
            // 1200 is not.
            if (!ri.empty() && s.bnds[0].pos < ri.back().bnds[1].pos + mergeDist) {
                SvEdgeSignature& last = ri.back();
                if (debug > 1) {
                    fprintf(stderr, "Merge ");
                    printSig(last);
                    fprintf(stderr, " and ");
                    printSig(s);
                }
                // The reference bases between the two indels are present in the read, so they
                // count towards len. Deletions 1000-1100 and 1150-1250 with len 0 become 1000-1250
                // with len 50, which keeps the net loss at 200.
                last.len += (int32_t)(s.bnds[0].pos - last.bnds[1].pos) + s.len;
                last.bnds[1] = s.bnds[1];
                if (debug > 1) {
                    fprintf(stderr, "\nGet ");
                    printSig(last);
                    fputc('\n', stderr);
                }
            } else {
                ri.push_back(s);
            }
        }
        segs.insert(segs.end(), rs.begin(), rs.end());
        indels.insert(indels.end(), ri.begin(), ri.end());
        bnds.insert(bnds.end(), rb.begin(), rb.end());
    }
    // The lists were joined read by read, so they have to be brought back into position order.
    std::stable_sort(indels.begin(), indels.end());
    if (debug > 1) {
        fprintf(stderr, "After filtering/merge  %d indels\n", (int)indels.size());
        for (const SvEdgeSignature& s : indels) {
            printSig(s);
            fputc('\n', stderr);
        }
    }
    // Builds a candidate from one signature and one read. The read's entry keeps the positions and
    // length of the signature, while the caller may move the candidate's own breakends afterwards.
    auto fresh = [](const SvEdgeSignature& s, int32_t svlen) {
        SVCandidate c;
        static_cast<SvEdge&>(c) = s;
        c.cnt = 1;
        c.reads[s.name] = SvReadInfo{s.bnds[0].pos, s.bnds[1].pos, s.len, svlen};
        return c;
    };
    std::deque<SVCandidate> ins, del;
    for (const SvEdgeSignature& s : indels) {
        const int32_t gap = (int32_t)(s.bnds[1].pos - s.bnds[0].pos);
        const uint32_t p0 = s.bnds[0].pos, p1 = s.bnds[1].pos;
        // Read bases beyond the replaced reference stretch make an insertion: a gap of 20 with len
        // 120 gives 100 inserted bases. Both breakends go to the midpoint, and the original
        // stretch survives as the position range.
        if (gap < s.len) {
            SVCandidate c = fresh(s, s.len - gap);
            c.len = s.len - gap;
            c.bnds[0].pos = c.bnds[1].pos = (p0 + p1) / 2;
            c.bnd_pos_min[0] = c.bnd_pos_min[1] = std::min(p0, p1);
            c.bnd_pos_max[0] = c.bnd_pos_max[1] = std::max(p0, p1);
            ins.push_back(std::move(c));
        } else if (gap < param.max_sv_size) {
            SVCandidate c = fresh(s, gap - s.len);
            // The read bases inside the gap are split between both sides. Breakends 1000 and 1600
            // with len 40 give ranges 1000-1040 and 1560-1600 and positions 1020 and 1580, so the
            // span equals the net deletion of 560 and len can be 0.
            c.len = 0;
            c.bnd_pos_min[0] = p0;
            c.bnd_pos_max[0] = p0 + (uint32_t)s.len;
            c.bnd_pos_min[1] = p1 - (uint32_t)s.len;
            c.bnd_pos_max[1] = p1;
            c.bnds[0].pos = p0 + (uint32_t)(s.len / 2);
            c.bnds[1].pos = p1 - (uint32_t)(s.len / 2);
            del.push_back(std::move(c));
        }
    }
    auto listClass = [&](const char* what, std::deque<SVCandidate>& cands) {
        std::stable_sort(cands.begin(), cands.end(),
                         [](const SVCandidate& x, const SVCandidate& y) { return x.SvEdge::operator<(y); });
        if (debug > 1) {
            fprintf(stderr, "After normalize  %d %s\n", (int)cands.size(), what);
            for (const SVCandidate& c : cands) {
                printCand(c);
                fputc('\n', stderr);
            }
        }
        mergeClass(cands, out);
    };
    listClass("ins", ins);
    listClass("del", del);
    std::deque<SVCandidate> sc, bc;
    for (const SvEdgeSignature& s : segs) {
        SVCandidate c = fresh(s, 0);
        // Segments have exact ends, so the range is a single position; generate_sv widens it by
        // its own padding.
        for (int i = 0; i < 2; ++i) c.bnd_pos_min[i] = c.bnd_pos_max[i] = s.bnds[i].pos;
        sc.push_back(std::move(c));
    }
    mergeClass(sc, out);
    for (const SvEdgeSignature& s : bnds) {
        SVCandidate c = fresh(s, 0);
        const uint32_t p0 = s.bnds[0].pos, p1 = s.bnds[1].pos;
        // Bases counted in len may belong to either side of the junction, so each breakend may lie
        // up to len further in: 1000 with len 30 gets the range 1000-1030. The minimum and maximum
        // below put the borders in order.
        const uint32_t q0 = p0 + (uint32_t)s.len, q1 = p1 - (uint32_t)s.len;
        c.bnd_pos_min[0] = std::min(p0, q0);
        c.bnd_pos_max[0] = std::max(p0, q0);
        c.bnd_pos_min[1] = std::min(p1, q1);
        c.bnd_pos_max[1] = std::max(p1, q1);
        bc.push_back(std::move(c));
    }
    mergeClass(bc, out);
    if (debug > 0)
        fprintf(stderr, "cluster_fine group %d end, elapsed %.1fs\n", group,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
}

// ---------------------------------------------------------------------------------------------------------------
// Linked insertions

namespace {

// Per contig: position -> (candidate index, breakend number) of the kind S candidates.
class LrsvBndIndex {
public:
    // Keeps a reference to the candidates and stores indices into them, so the deque must outlive
    // the index, and candidates may only be appended. An appended one is found after add has been
    // called for it.
    LrsvBndIndex(const std::deque<SVCandidate>& cands, size_t contigs) : cands_(cands), byContig_(contigs) {
        for (size_t k = 0; k < cands.size(); ++k) add(k);
    }
    void add(size_t k) {
        const SVCandidate& c = cands_[k];
        // Segments are not entered; they are what the searches start from, not what they look for.
        if (!c.kind) return;
        for (int i = 0; i < 2; ++i)
            if (c.bnds[i].tid >= 0 && (size_t)c.bnds[i].tid < byContig_.size())
                byContig_[(size_t)c.bnds[i].tid][c.bnds[i].pos].emplace_back(k, i);
    }
    // Candidates with a breakend in [lo, hi] (inclusive), of the given strand when strand >= 0.
    std::set<size_t> query(int32_t tid, int64_t lo, int64_t hi, int strand) const {
        std::set<size_t> out;
        // The limits are 64-bit, so a caller may subtract padding from a small position. A lower
        // limit below 0 is raised to 0, while a window that lies wholly below 0 is empty.
        if (tid < 0 || (size_t)tid >= byContig_.size() || hi < lo || hi < 0) return out;
        const auto& m = byContig_[(size_t)tid];
        const uint32_t first = (uint32_t)std::max<int64_t>(lo, 0);
        const uint32_t last = (uint32_t)std::min<int64_t>(hi, UINT32_MAX);
        // The set names a candidate once even if both its breakends fall into the window, and
        // lists the indices in rising order, which decides ties in the callers.
        for (auto it = m.lower_bound(first); it != m.end() && it->first <= last; ++it)
            for (const auto& [k, i] : it->second)
                if (strand < 0 || (int)cands_[k].bnds[i].strand == strand) out.insert(k);
        return out;
    }

private:
    const std::deque<SVCandidate>& cands_;
    std::vector<std::map<uint32_t, std::vector<std::pair<size_t, int>>>> byContig_;
};

}  // namespace

// Finds insertions whose inserted sequence aligned elsewhere. Each well-supported segment is tied
// to one breakend candidate at either end, and if the far sides of both meet at one place, an
// insertion is made there. It then joins a close existing candidate or is added to cands.
void SvCluster::generate_sv(std::deque<SVCandidate>& cands) const {
    LrsvBndIndex index(cands, contigs.size());
    const int64_t pad = param.bnd_search_padding;
    // The new insertions are collected aside, so the search for links sees just the clustered
    // candidates, and the references into cands stay valid during that loop.
    std::vector<SVCandidate> linked;
    // Needs a non-empty set. The candidate with the most support wins, and on a tie the one with
    // the lowest index.
    auto best = [&](const std::set<size_t>& set) {
        size_t pick = *set.begin();
        for (size_t k : set)
            if (cands[k].cnt > cands[pick].cnt) pick = k;
        return pick;
    };
    auto printSet = [&](const char* what, const std::set<size_t>& set, size_t chosen) {
        fprintf(stderr, "%s bnds %d:\n", what, (int)set.size());
        for (size_t k : set) {
            printCand(cands[k]);
            fprintf(stderr, "%s\n", !set.empty() && k == chosen ? " *" : "");
        }
    };
    const size_t originals = cands.size();
    for (size_t o = 0; o < originals; ++o) {
        const SVCandidate& O = cands[o];
        if (O.kind || O.cnt < param.min_sv_cluster) continue;
        if (debug > 1) {
            fprintf(stderr, "generate_sv for link:");
            printCand(O);
            fputc('\n', stderr);
        }
        // The breakend must lie within the padded position range of the segment end and have the
        // same strand as that end.
        const std::set<size_t> left = index.query(O.bnds[0].tid, (int64_t)O.bnd_pos_min[0] - pad,
                                                  (int64_t)O.bnd_pos_max[0] + pad, O.bnds[0].strand);
        const std::set<size_t> right = index.query(O.bnds[1].tid, (int64_t)O.bnd_pos_min[1] - pad,
                                                   (int64_t)O.bnd_pos_max[1] + pad, O.bnds[1].strand);
        const size_t li = left.empty() ? 0 : best(left), ri = right.empty() ? 0 : best(right);
        if (debug > 1) {
            printSet("left", left, li);
            printSet("right", right, ri);
        }
        if (left.empty() || right.empty()) {
            if (debug > 1) fprintf(stderr, "Skip due to bnd sizes\n");
            continue;
        }
        const SVCandidate& L = cands[li];
        const SVCandidate& R = cands[ri];
        // The breakend on the segment's contig is the near one; the other tells where the segment
        // was inserted.
        const int lNear = L.bnds[0].tid == O.bnds[0].tid ? 0 : 1;
        const int rNear = R.bnds[0].tid == O.bnds[0].tid ? 0 : 1;
        const SvBnd& lFar = L.bnds[1 - lNear];
        const SvBnd& rFar = R.bnds[1 - rNear];
        // Both far sides must be on the same contig, and its name without "chr" may have at most
        // two characters. Names such as chr7, chr22 and X pass; chr1_random does not.
        if (lFar.tid != rFar.tid || lFar.tid < 0 || (size_t)lFar.tid >= contigs.size() ||
            strlen(lrsvBareName(contigs[(size_t)lFar.tid].name)) > 2) {
            if (debug > 1) fprintf(stderr, "Skip due to left/right bnd chrome check\n");
            continue;
        }
        // The two flanks of an insertion site face each other, so their strands must differ.
        if (lFar.strand == rFar.strand) {
            if (debug > 1) fprintf(stderr, "Skip due to left/right bnd orientaiton check\n");
            continue;
        }
        const SvBnd& plus = lFar.strand ? lFar : rFar;
        const SvBnd& minus = lFar.strand ? rFar : lFar;
        // Adds up the segment, the gaps between it and the near breakends, the extra read bases at
        // both joins, and the overlap of the two flanks. A segment 5000-8000 of len 3000 with near
        // breakends at 4990 and 8010, no extra bases and flanks at the same position gives 3020.
        // The casts let each difference be negative.
        const int32_t size = (int32_t)(O.bnds[0].pos - L.bnds[lNear].pos) + (int32_t)(R.bnds[rNear].pos - O.bnds[1].pos) +
                             L.len + R.len + O.len + (int32_t)(plus.pos - minus.pos);
        if (!(param.min_sv_size < size && size < param.max_sv_size)) continue;
        SVCandidate n;
        const uint32_t mid = (plus.pos + minus.pos) / 2;
        // Both breakends at one position with a positive len have the shape that cluster_fine
        // gives to insertions, so candidateDistance can compare the two.
        n.bnds[0] = {plus.tid, mid, true};
        n.bnds[1] = {minus.tid, mid, false};
        n.len = size;
        n.kind = true;
        // Only the reads of the segment count as support, since they are the ones that show the
        // inserted piece.
        n.reads = O.reads;
        n.cnt = (int32_t)n.reads.size();
        // The range covers the far sides of both links, so the search for an existing candidate
        // below takes in their whole uncertainty.
        const uint32_t lo = std::min({mid, L.bnd_pos_min[1 - lNear], R.bnd_pos_min[1 - rNear]});
        const uint32_t hi = std::max({mid, L.bnd_pos_max[1 - lNear], R.bnd_pos_max[1 - rNear]});
        n.bnd_pos_min[0] = n.bnd_pos_min[1] = lo;
        n.bnd_pos_max[0] = n.bnd_pos_max[1] = hi;
        if (debug > 1) {
            fprintf(stderr, "new sv : ");
            printCand(n);
            fputc('\n', stderr);
        }
        linked.push_back(std::move(n));
    }
    fprintf(stderr, "Recovered sv : %d\n", (int)linked.size());
    for (SVCandidate& n : linked) {
        if (debug > 1) {
            fprintf(stderr, "Merge : ");
            printCand(n);
        }
        // Strand -1 accepts either strand here; the loop then compares contigs and strands of both
        // breakends.
        const std::set<size_t> near = index.query(n.bnds[0].tid, n.bnd_pos_min[1],
                                                  std::max(n.bnd_pos_max[0], n.bnd_pos_max[1]), -1);
        size_t chosen = SIZE_MAX;
        double bestDist = 0;
        for (size_t k : near) {
            const SVCandidate& e = cands[k];
            if (e.bnds[0].tid != n.bnds[0].tid || e.bnds[1].tid != n.bnds[1].tid ||
                e.bnds[0].strand != n.bnds[0].strand || e.bnds[1].strand != n.bnds[1].strand)
                continue;
            const double d = candidateDistance(e, n);
            if (!(d <= param.cluster_tree_max_dist)) continue;
            // The strict comparison keeps the lowest index when two candidates are equally close.
            if (chosen == SIZE_MAX || d < bestDist) {
                chosen = k;
                bestDist = d;
            }
        }
        if (chosen != SIZE_MAX) {
            SVCandidate& e = cands[chosen];
            if (debug > 1) {
                fprintf(stderr, " to : ");
                printCand(e);
                fputc('\n', stderr);
            }
            // Position and length come from whichever has more reads, with the existing candidate
            // kept on a tie.
            if (e.reads.size() < n.reads.size()) {
                e.bnds[0] = n.bnds[0];
                e.bnds[1] = n.bnds[1];
                e.len = n.len;
            }
            for (int i = 0; i < 2; ++i) {
                e.bnd_pos_min[i] = std::min(e.bnd_pos_min[i], n.bnd_pos_min[i]);
                e.bnd_pos_max[i] = std::max(e.bnd_pos_max[i], n.bnd_pos_max[i]);
            }
            // insert leaves the entry of a read that is already present untouched, and cnt is then
            // taken from the set of distinct reads, so a read found both ways counts once.
            for (const auto& entry : n.reads) e.reads.insert(entry);
            e.cnt = (int32_t)e.reads.size();
            annotateBnds(e);
        } else {
            if (debug > 1) fprintf(stderr, " failed, insert\n");
            annotateBnds(n);
            cands.push_back(n);
            // Entering it in the index lets later insertions of this loop merge with the one just
            // added.
            index.add(cands.size() - 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The stage and the candidate file

void LongReadSV::runClusteringStage() {
    // Stage 1 starts from the saved signature and coverage files; in other stages both must
    // already be in memory.
    if (param.stage == 1) {
        fprintf(stderr, "Loading signatures ...\n");
        loadSignatures(signature.c_str());
        fprintf(stderr, "Loading coverage ...\n");
        loadCoverage((signature + ".cov").c_str());
    }
    fprintf(stderr, " Cluster %d signatures", (int)signatures.size());
    fprintf(stderr, " , peakmem = %d\n", lrsvPeakMiB());
    SvCluster clusterer(contigs, param, coverage, avg_read_len, ctx ? ctx->coop : nullptr, param.debug);
    {
        ScopedTimer t(getTimer("cluster"));
        clusterer.cluster(signatures, candidates);
    }
    fprintf(stderr, "After cluster, candidates count : %d ", (int)candidates.size());
    fprintf(stderr, " , peakmem = %d\n", lrsvPeakMiB());
    // Needs the clustered candidates of all classes, since it ties segments to breakends. It
    // appends to the list, so the sort has to follow.
    clusterer.generate_sv(candidates);
    fprintf(stderr, "After generate high-level candiates from Bnds, candidates count : %d  ", (int)candidates.size());
    fprintf(stderr, " , peakmem = %d\n", lrsvPeakMiB());
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const SVCandidate& a, const SVCandidate& b) { return a.SvEdge::operator<(b); });
    int total = 0, pass = 0, nBnd = 0, nIns = 0, nDel = 0;
    for (const SVCandidate& c : candidates) {
        // Segments were needed only as links and are left out of the counts; candidates with a
        // filter bit set count in the total but not in the pass figures.
        if (!c.kind) continue;
        ++total;
        if (c.filter != 0) continue;
        ++pass;
        const int32_t gap = (int32_t)(c.bnds[1].pos - c.bnds[0].pos);
        const bool indelShape = c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].strand != c.bnds[1].strand;
        // The same shape test as in cluster_fine: a gap below len is an insertion. Normalised
        // deletions have len 0, so they fall to the next case.
        if (indelShape && gap < c.len)
            ++nIns;
        else if (indelShape && gap < param.max_sv_size)
            ++nDel;
        else
            ++nBnd;
    }
    fprintf(stderr, "Candidates %d, nPass %d (Bnd %d, Ins %d, Del %d)\n", total, pass, nBnd, nIns, nDel);
    if ((param.stage == 1 || (param.stage == -1 && param.debug != 0)) && !candidate.empty()) {
        fprintf(stderr, "Save candidates ...\n");
        saveCandidates(candidate);
    }
}

void LongReadSV::saveCandidates(const std::string& path) const {
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", name.c_str(), path.c_str(), strerror(errno)));
    std::vector<char> buffer(1 << 16);
    // The buffer must be set before the first write and must live until fclose, which the scope of
    // the vector ensures.
    setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    for (const SVCandidate& c : candidates) {
        c.print(f, contigs);
        fputc('\n', f);
    }
    // The error flag is read before fclose, since the stream is gone afterwards. The result of
    // fclose counts as well, because the last buffered bytes are written there.
    const bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad)
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), path.c_str(),
                                       strerror(errno ? errno : EIO)));
}

// Loads all candidates or none: a bad line empties the list again before the exception is thrown.
// The order of the file is kept.
void LongReadSV::loadCandidates(const std::string& path) {
    candidates.clear();
    FILE* f = fopen(path.c_str(), "r");
    if (!f) throw RuntimeError(name + ": Failed to open candidate file");
    // getline allocates this buffer and enlarges it as needed, so it has to be freed on both ways
    // out.
    char* line = nullptr;
    size_t capacity = 0;
    SVCandidate c;
    int n = 0;
    for (ssize_t len; (len = getline(&line, &capacity, f)) > 0; ++n) {
        // An unknown contig is reported apart from a parse failure, so the message can tell a
        // candidate file made for another reference from a damaged one.
        bool unknown = false;
        const bool ok = SVCandidate::parse(contig_ids, line, (int)len, c, n, &unknown);
        if (!ok || unknown) {
            free(line);
            fclose(f);
            candidates.clear();
            throw InputDataError(name + ": candidate file " + path + " line " + std::to_string(n) +
                                 (ok ? " names a contig the reference lacks" : " is malformed"));
        }
        candidates.push_back(c);
    }
    free(line);
    fclose(f);
}
