/*
 * Turns scored variants into sensitivity tranches and carries tranches to and from a
 * comma-separated file. computeTranches sorts small keys by score, has TruthSensitivityMetric fill
 * a running value per sorted position, then finds the cut-off position for each target and counts
 * the data from there up. The metric's list and the keys must stay in the same order, because a
 * position found in one indexes the other. writeTranchesFile builds filter names from neighbouring
 * targets, and readTranchesFile checks each row before it makes a tranche of it.
 */
#include "algo/vqsr/Tranche.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/vqsr/MultivariateGaussian.h"
#include "algo/vqsr/VariantDatum.h"
#include "base/thread_coop.h"
#include "base/Exception.h"
#include "base/io/IOHandle.h"

namespace {

// The position is the model code. The closing nullptr ends the lookup loop in readTranchesFile, so
// a new name goes before it and also needs the bound in modelName raised.
const char* const kModelNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP", nullptr};

bool byTarget(const Tranche* a, const Tranche* b) { return a->targetTruthSensitivity < b->targetTruthSensitivity; }

}  // namespace

std::string modelName(int code) { return code >= 0 && code <= 4 ? kModelNames[code] : ""; }

Tranche::Tranche(double ts, double minVQSLod, int numKnown, double knownTiTv, int numNovel, double novelTiTv,
                 int accessibleTruthSites, int callsAtTruthSites, int model, const std::string& name)
    : name(name),
      targetTruthSensitivity(ts),
      minVQSLod(minVQSLod),
      knownTiTv(knownTiTv),
      novelTiTv(novelTiTv),
      numKnown(numKnown),
      numNovel(numNovel),
      model(model),
      accessibleTruthSites(accessibleTruthSites),
      callsAtTruthSites(callsAtTruthSites) {
    // A broken bound here is a caller's fault; it ends the run with its text in every build.
    if (!(ts >= 0.0 && ts <= 100.0)) throw std::logic_error("Assertion failed: ts >= 0.0 && ts <= 100.0");
}

// Walks from the highest score down, so values[i] is the share of truth sites lost when the cut is
// made at i. With truth flags 1,0,1,1,1 in ascending order and truthSites 4, the values are 0,
// 0.25, 0.25, 0.5, 0.75. They never fall as i grows, which lets computeTranches take the first
// position that reaches its threshold.
void TruthSensitivityMetric::computeRunningValues() {
    const std::vector<Datum*>& d = *data;
    values.assign(d.size(), 0.0);
    int count = 0;
    for (size_t i = d.size(); i-- > 0;) {
        if (static_cast<const VariantDatum*>(d[i])->truth) ++count;
        values[i] = 1 - (double)count / (double)truthSites;
    }
}

namespace {

// std::sort's order for a strict total order, with the pieces sorted on the pool and merged pairwise.
template <class T, class Less>
void sortOnPool(std::vector<T>& items, Less less, thread_coop* pool) {
    const int n = (int)items.size();
    const int threads = pool ? pool->thread_count() : 0;
    if (threads < 2 || n < 65536) {
        std::sort(items.begin(), items.end(), less);
        return;
    }
    // Rounded up, so there are at most as many pieces as threads. For n = 100000 and 4 threads the
    // pieces hold 25000, and two merge passes (run 25000, then 50000) finish the sort.
    const int width = (n + threads - 1) / threads;
    runParts(pool, n, width, [&](int, int begin, int end) {
        std::sort(items.begin() + begin, items.begin() + end, less);
    });
    std::vector<T> merged(items.size());
    for (int run = width; run < n; run *= 2) {
        runParts(pool, n, 2 * run, [&](int, int begin, int end) {
            // The last part may hold no second run. Then mid equals end and the merge simply
            // copies the first run, which the swap below relies on.
            const int mid = std::min(end, begin + run);
            std::merge(items.begin() + begin, items.begin() + mid, items.begin() + mid, items.begin() + end,
                       merged.begin() + begin, less);
        });
        items.swap(merged);
    }
}

}  // namespace

std::vector<Tranche*> computeTranches(const std::vector<Datum*>& data, const std::vector<double>& targets, int model,
                                      thread_coop* pool) {
    // The scores and the flags the counts need, sorted by score; equal scores keep the list's order.
    struct Key {
        // Holding the flags beside the score spares the counting loops a pointer chase per datum.
        // The index breaks ties, so the order does not depend on how the pool split the list.
        double lod;
        uint32_t index;
        bool known, truth, snp, ti;
    };
    std::vector<Key> keys(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        const VariantDatum* d = static_cast<const VariantDatum*>(data[i]);
        keys[i] = Key{d->lod, (uint32_t)i, d->known, d->truth, d->snp, d->ti};
    }
    sortOnPool(keys, [](const Key& a, const Key& b) { return a.lod < b.lod || (a.lod == b.lod && a.index < b.index); },
               pool);
    std::vector<Datum*> sorted(keys.size());
    int truthSites = 0;
    for (size_t i = 0; i < keys.size(); ++i) sorted[i] = data[keys[i].index], truthSites += keys[i].truth;
    // The metric keeps only a pointer to sorted, which therefore has to outlive it and stay
    // unchanged.
    TruthSensitivityMetric metric(&sorted, truthSites);
    metric.computeRunningValues();
    std::vector<double> ts(targets);
    std::sort(ts.begin(), ts.end());
    std::vector<Tranche*> out;
    for (double t : ts) {
        if (sorted.empty()) continue;
        const double threshold = metric.threshold(t);
        // Target 75 gives threshold 0.25, and the scan stops at the first value not below it. The
        // negated test also steps over NaN: without truth sites each value is 0/0, the scan runs
        // to the end and the target yields no tranche.
        size_t j = 0;
        while (j < sorted.size() && !(metric.runningValue((int)j) >= threshold)) ++j;
        if (j == sorted.size()) continue;
        // The cut is a score, not a position, so data tied with it must be counted too. For scores
        // -1, 2, 2, 3 and j = 2, from moves back to 1.
        const double minLod = keys[j].lod;
        // The data scoring at least minLod are the sorted list from the first score equal to it on.
        size_t from = j;
        while (from > 0 && keys[from - 1].lod >= minLod) --from;
        int numKnown = 0, numNovel = 0, knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0, calls = 0;
        for (size_t i = from; i < keys.size(); ++i) {
            const Key& d = keys[i];
            if (d.known) {
                ++numKnown;
                if (d.snp) ++(d.ti ? knownTi : knownTv);
            } else {
                ++numNovel;
                if (d.snp) ++(d.ti ? novelTi : novelTv);
            }
            if (d.truth) ++calls;
        }
        const double knownTiTv = knownTv > 0 ? (double)knownTi / knownTv : 0;
        const double novelTiTv = novelTv > 0 ? (double)novelTi / novelTv : 0;
        out.push_back(new Tranche(t, minLod, numKnown, knownTiTv, numNovel, novelTiTv, truthSites, calls, model));
    }
    return out;
}

void writeTranchesFile(const std::vector<Tranche*>& tranches, const std::string& path) {
    IOHandle* f = IOHandle::create(path.c_str(), "w");
    if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
    std::vector<Tranche*> sorted(tranches);
    std::sort(sorted.begin(), sorted.end(), byTarget);
    f->puts("# Variant quality score tranches file\n");
    IOHandle::printf(f, "# Version number %d\n", 5);
    f->puts("targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
    // Each filter name spans the previous target to this one, hence the sorted copy. Targets 90
    // and 99 for SNP give VQSRTrancheSNP0.00to90.00 and VQSRTrancheSNP90.00to99.00.
    double previous = 0;
    for (const Tranche* t : sorted) {
        const std::string model = modelName(t->model);
        const double sensitivity =
            t->accessibleTruthSites > 0 ? (double)t->callsAtTruthSites / t->accessibleTruthSites : 0;
        IOHandle::printf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n",
                         t->targetTruthSensitivity, t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv,
                         t->minVQSLod, model.c_str(), previous, t->targetTruthSensitivity, model.c_str(),
                         t->accessibleTruthSites, t->callsAtTruthSites, sensitivity);
        previous = t->targetTruthSensitivity;
    }
    const int rc = f->close();
    // The reason is copied while f still exists, since it may come from f itself.
    const std::string reason = f->error() ? f->strerror() : strerror(errno);
    delete f;
    if (rc != 0)
        throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", "VarCal", path.c_str(), reason.c_str()));
}

std::vector<Tranche*> readTranchesFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
    std::vector<Tranche*> out;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t len;
    // Releases the line buffer, the file and the tranches read so far before throwing, so a bad
    // row leaves nothing behind.
    auto fail = [&](const std::string& message) {
        free(line);
        fclose(f);
        for (Tranche* t : out) delete t;
        throw InvalidArgument(message);
    };
    while ((len = getline(&line, &capacity, f)) != -1) {
        if (len == 0 || line[0] == '#' || strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
        double target, knownTiTv, novelTiTv, minLod, sensitivity;
        int numKnown, numNovel, accessible, calls;
        char filterName[256], model[64];
        // The widths leave room for the terminating zero in both buffers. An empty name or model
        // stops the scan early and fails the count of 11. The last column is only required to be
        // present; its value is dropped.
        if (sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf", &target, &numKnown, &numNovel,
                   &knownTiTv, &novelTiTv, &minLod, filterName, model, &accessible, &calls, &sensitivity) != 11)
            fail("Unsupported tranche file " + path);
        int code = -1;
        for (int i = 0; kModelNames[i]; ++i)
            if (strcasecmp(model, kModelNames[i]) == 0) code = i;
        // Only SNP, INDEL and BOTH pass; NON_VARIANT (0), MNP (4) and unknown names (-1) are
        // refused.
        if (code < 1 || code > 3)
            fail(formatError("Unsupported model=%s in tranche file %s", model, path.c_str()));
        // Written as a negation so that NaN is refused as well. It comes before the constructor,
        // whose own range check would throw past the cleanup in fail.
        if (!(target >= 0 && target <= 100))
            fail(formatError("Invalid targetTruthSensitivity %f: should be in range [0.0, 100.0] in tranch file %s",
                             target, path.c_str()));
        out.push_back(new Tranche(target, minLod, numKnown, knownTiTv, numNovel, novelTiTv, accessible, calls, code,
                                  filterName));
    }
    free(line);
    fclose(f);
    std::sort(out.begin(), out.end(), byTarget);
    std::reverse(out.begin(), out.end());
    return out;
}
