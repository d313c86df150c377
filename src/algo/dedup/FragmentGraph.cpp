// Fragments grouped within a coordinate tolerance (coord_tol), in duplicate marking and inside the single-read
// clusters of UMI families.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

#include "algo/dedup/RunGraph.h"
#include "readdata/reads/Read.h"

namespace {

double wallSeconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + tv.tv_usec / 1e6;
}

// Marks each record whose successor in sorted order is in the same group, so the last of a run
// stays unmarked and stands for it. It sets dup but never clears it, so marks from an earlier pass
// survive a later one.
void markRuns(std::vector<SingleInfo>& records) {
    for (size_t i = 0; i + 1 < records.size(); ++i)
        if (records[i + 1].sameGroup(records[i])) records[i].dup = 1;
}

// Two missing UMIs match and two present ones match by text, but a missing one never matches a
// present one.
bool sameKeys(const SingleInfo& a, const SingleInfo& b) {
    return a.library == b.library && a.reverse == b.reverse && a.mateMapped == b.mateMapped &&
           a.refSkips == b.refSkips && a.umiMapped == b.umiMapped && a.umiStrand == b.umiStrand &&
           (a.umi && b.umi ? strcmp(a.umi, b.umi) == 0 : a.umi == b.umi);
}

}  // namespace

// Expects dup to be 0 on entry. Reorders records and overwrites dup, rep and group; fewer than two
// records are left untouched.
void groupFragmentsByGraph(std::vector<SingleInfo>& records, int byName, int umiMode, int tolerance, int verbosity,
                           thread_coop* pool) {
    if (records.size() < 2) return;
    SingleInfoCmp cmp;
    cmp.byName = byName;
    cmp.umiMode = umiMode;
    parallel_sort(pool, records.begin(), records.end(), cmp);
    markRuns(records);
    std::vector<int> repIndex;  // vertex -> record index
    for (size_t i = 0; i < records.size(); ++i)
        if (!records[i].dup) repIndex.push_back((int)i);
    // Walks backwards because each run's representative is its last record: dup flags 1,1,0,1,0
    // give rep 2,2,2,4,4.
    for (size_t i = records.size(), rep = 0; i-- > 0;) {
        if (!records[i].dup) rep = i;
        records[i].rep = (int32_t)rep;
    }
    const int reps = (int)repIndex.size();
    // Gives 1 for a link, 0 for none, and -1 once the keys differ or b's pos5 lies too far past
    // a's. With tolerance 2 and group -1, pos5 100 and 102 link if pos3 is also within 2, while
    // 103 gives -1.
    auto link = [&](int i, int j) {
        const SingleInfo& a = records[(size_t)repIndex[(size_t)i]];
        const SingleInfo& b = records[(size_t)repIndex[(size_t)j]];
        if (!sameKeys(a, b) || (int64_t)b.pos5 - a.pos5 > tolerance) return -1;
        if (a.group < 0) return std::abs((int64_t)a.pos5 - b.pos5) <= tolerance &&
                                       std::abs((int64_t)a.pos3 - b.pos3) <= tolerance
                                   ? 1
                                   : 0;
        // Records that arrive with a group of 0 or more link by equal group, and their pos3 is not
        // compared.
        return a.group == b.group ? 1 : 0;
    };
    std::vector<int> label;
    RunGraphStats stats;
    const double started = verbosity ? wallSeconds() : 0;
    labelRunsByGraph(reps, link, label, &stats);
    std::vector<int> labelOfRecord(records.size());
    // Only the representatives' entries are filled; the next loop reads no others, since it looks
    // up through rep.
    for (int v = 0; v < reps; ++v) labelOfRecord[(size_t)repIndex[(size_t)v]] = label[(size_t)v];
    for (SingleInfo& r : records) r.group = labelOfRecord[(size_t)r.rep];
    if (verbosity && stats.edges >= 1000)
        fprintf(stderr, "%d reads %d rep %d edges %d comps %f sec\n", (int)records.size(), reps, (int)stats.edges,
                stats.labels, wallSeconds() - started);
    // rep holds vector indices, which the second sort changes; the records keep their group.
    parallel_sort(pool, records.begin(), records.end(), cmp);
    markRuns(records);
}

// Splits each cluster of several reads by position and puts the resulting clusters where it stood;
// a tolerance of 0 leaves everything as it is.
void regroupSingleClusters(const DedupOptions& opt, SingleReadClusterArray& clusters, thread_coop* pool) {
    if (opt.coord_tol == 0) return;
    SingleReadClusterArray result;
    for (const SingleReadCluster& c : clusters) {
        if (c.reads.size() <= 1) {
            result.push_back(c);
            continue;
        }
        std::vector<SingleInfo> records;
        records.reserve(c.reads.size());
        for (BAMRead* r : c.reads) {
            SingleInfo s;
            s.library = 0;
            if (!(r->flag & 1) && !opt.coord_end5_only) {
                int lead = 0, trail = 0;
                r->getSoftClips(lead, trail);
                s.pos5 = (int)r->pos - lead;
                s.pos3 = (int)r->end - trail;
            } else {
                s.pos5 = unclippedEnd5(r, opt.clip);
                // A constant pos3 always passes the tolerance test, so pos5 alone decides.
                s.pos3 = 0;
            }
            s.reverse = (!opt.single_ended || opt.coord_end5_only) ? (uint8_t)((r->flag >> 4) & 1) : 0;
            s.order = 0;
            s.score = (int32_t)readScore(r);
            s.umiMapped = (r->flag & 4) ? 0 : 1;
            // Keeps the secondary (0x100) and supplementary (0x800) bits as 0x10 and 0x80, so such
            // reads never link with primary ones, which get 0.
            s.umiStrand = (r->flag & 0x900) ? (uint8_t)((r->flag >> 4) & 0x90) : 0;
            s.mateMapped = 0;
            if (opt.rna) getReadRefSkips(r, s.refSkips);
            // A negative group makes the link test compare coordinates.
            s.group = -1;
            s.read = r;
            records.push_back(std::move(s));
        }
        groupFragmentsByGraph(records, 1, 1, opt.coord_tol, 0, pool);
        PairedReadClusterArray none;
        SingleReadClusterArray made;
        buildReadClusters({}, records, none, made);
        for (SingleReadCluster& m : made) {
            // Clusters split from one source all carry its name and text.
            m.name = c.name;
            m.text = c.text;
            result.push_back(std::move(m));
        }
    }
    clusters.swap(result);
}
