/*
 * Turns a loaded recalibration table into flat byte arrays and rewrites the qualities of reads
 * through them. buildLookup() makes one array per read group and event in clearEPSVecOne(), then
 * drops the loaded maps; recalibrateRead() only indexes the arrays. Both sides must agree on the
 * layout: byte 0 is the read group's fallback value, followed by one block per quality slot, each
 * with C + 1 context rows of L cycle columns. A read is left unchanged until getReadGroupIndex()
 * has recorded a platform for its read group.
 */
#include "algo/qcal/ReadQualCal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>

#include "algo/qcal/Covariates.h"
#include "algo/qcal/RecalTable.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/reads/Read.h"

namespace qcal {

ReadQualCal::ReadQualCal(const std::string& path, bool loadOnly) : path(path), loadOnly(loadOnly) {}

ReadQualCal::~ReadQualCal() = default;

void ReadQualCal::init(bool pending) {
    static TimerStats* timer = getTimer("ReadQualCal::init");
    ScopedTimer t(timer);
    // Has to be set before the table is read, because readRecalTable() looks at buildPending to
    // decide whether to call buildLookup() itself.
    buildPending = pending;
    if (!readRecalTable(*this, path, ":", loadOnly))
        throw InvalidArgument("Error: QualCal failed to load table file " + path);
}

void ReadQualCal::delayed_init(thread_coop* p) {
    static TimerStats* timer = getTimer("ReadQualCal::delayed_init");
    ScopedTimer t(timer);
    // The pool is kept even if nothing is left to build. buildPending is cleared below so that a
    // second call does not rebuild from the emptied maps, which would discard the arrays.
    pool = p;
    if (!loadOnly && buildPending) {
        buildLookup();
        buildPending = false;
    }
}

// With a null platform this is a plain lookup. With a platform it also stores the platform code
// that recalibrateRead() needs; -1 comes back for an unknown name or a platform without a code.
int32_t ReadQualCal::getReadGroupIndex(const char* name, const char* platform) {
    if (!name) return -1;
    auto it = readGroupIndex.find(name);
    if (!platform) return it == readGroupIndex.end() ? -1 : it->second;
    if (readGroupPlatforms.size() != readGroupIndex.size()) readGroupPlatforms.assign(readGroupIndex.size(), -1);
    if (it == readGroupIndex.end()) return -1;
    int code = platformCode(platform);
    if (code < 0) return -1;
    readGroupPlatforms[(size_t)it->second] = code;
    return it->second;
}

void ReadQualCal::setStaticQuantization(const std::vector<int>& levels) {
    if (levels.empty()) fprintf(stderr, "Warning: the static quantization level is 0!\n");
    staticLevels = levels;
    staticLevelsSet = true;
}

void ReadQualCal::buildLookup() {
    // Order matters: the identity map replaces what the file gave when no quantization is
    // requested, and static levels are applied on top of whichever map is left.
    if (args.apply_quantization_levels == 0) resetQuantizationIdentity(quantization, args.maximum_quality + 1);
    if (staticLevelsSet) applyStaticQuantization(quantization, staticLevels, roundingDown);
    if (cycleTable.empty()) cycleTable = makeCycleTable(args.maximum_cycle_value, minCycle, maxCycle);
    const size_t n = rgTotals.size();
    lookup.clear();
    // Sized before any task starts, since each task stores into its own three elements and a later
    // resize would move them.
    lookup.resize(3 * n);
    lookupRange.assign(3 * n, {255, 0});

    std::vector<std::future<void>> tasks;
    // r counts the names in map order, the order in which readRecalTable() numbered
    // readGroupIndex, so it equals the index that getReadGroupIndex() returns.
    size_t r = 0;
    static const QualityRange kEmptyRange = [] {
        QualityRange q;
        q.fill({255, 0});
        return q;
    }();
    for (const auto& [name, events] : rgTotals) {
        auto it = qualityRange.find(name);
        const QualityRange& range = it == qualityRange.end() ? kEmptyRange : it->second;
        // The task captures plain pointers, as C++17 does not let a lambda capture structured
        // bindings. The map nodes stay in place until the clear() calls after the wait.
        const std::string* nm = &name;
        const EventMap* ev = &events;
        const QualityRange* rp = &range;
        if (pool)
            tasks.push_back(thread_coop::submit(pool, [this, nm, ev, rp, r] { clearEPSVecOne(*nm, *ev, *rp, r); }));
        else
            clearEPSVecOne(name, events, range, r);
        ++r;
    }
    if (!tasks.empty()) {
        std::exception_ptr first;
        // Every future is collected before an error is rethrown, so that no task still reads the
        // maps when they go away; only the first exception is kept.
        for (auto& f : tasks) {
            thread_coop::run(pool, 0);
            try {
                f.get();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
    }
    rgTotals.clear();
    qualityUnits.clear();
    contextUnits.clear();
    cycleUnits.clear();
    qualityRange.clear();
}

void ReadQualCal::clearEPSVecOne(const std::string& name, const EventMap& events, const QualityRange& range,
                                 size_t r) {
    static TimerStats* timer = getTimer("ReadQualCal::clearEPSVecOne");
    ScopedTimer t(timer);
    const int maxQ = args.maximum_quality;
    auto quantize = [&](double x) {
        // Rounds, caps at maximum_quality and raises anything below 1 to 1 before the table maps
        // it. With a cap of 93, 97.2 becomes 93 and 0.3 becomes 1.
        long q = std::lround(x);
        q = std::min<long>(q, maxQ);
        if (q <= 0) q = 1;
        if (q >= quantization.n()) q = quantization.n() - 1;
        return (int)quantization.quantizedScore[(size_t)q];
    };
    // One column per cycle plus a last one for cycles outside the table: bounds -3 and 3 give L =
    // 8, with columns 0 to 6 for the cycles and 7 for the rest.
    const int L = maxCycle >= minCycle ? maxCycle - minCycle + 2 : 1;
    for (int e = 0; e < 3; ++e) lookupRange[3 * r + (size_t)e] = {255, 0};

    const auto* qUnits = [&]() -> SlotMap* {
        auto it = qualityUnits.find(name);
        return it == qualityUnits.end() ? nullptr : &it->second;
    }();
    auto covariates = [&](ByName<CovariateMap>& m) -> CovariateMap* {
        auto it = m.find(name);
        return it == m.end() ? nullptr : &it->second;
    };
    CovariateMap* ctxUnits = covariates(contextUnits);
    CovariateMap* cycUnits = covariates(cycleUnits);

    for (const auto& [e, unitConst] : events) {
        QCalDataUnit& unit = const_cast<QCalDataUnit&>(unitConst);
        // Indel values are stored as Phred+33 characters, so the result can be written straight
        // into the BI/BD strings.
        const int o = e == MISMATCH ? 0 : 33;
        const int k = e == MISMATCH ? args.mismatches_context_size : args.indels_context_size;
        const int C = 1 << (2 * k);
        const size_t block = (size_t)(C + 1) * (size_t)L;
        const auto [a, b] = range[(size_t)e];
        lookupRange[3 * r + (size_t)e] = {a, b};
        // An empty range {255, 0} has b < a and leaves just the fallback byte. Slots 10 to 40 with
        // k = 2 and L = 8 take 1 + 31 * 17 * 8 = 4217 bytes.
        const size_t size = b < a ? 1 : 1 + (size_t)(b - a + 1) * block;
        std::unique_ptr<uint8_t[]> arr(new uint8_t[size]);

        const double eps = (args.prior > 0 && e == MISMATCH) ? args.prior : unit.reportedQuality;
        const double g = estimateEmpiricalQuality(unit.observations, maxQ, eps, fromFixed(unit.errors));
        unit.empiricalQuality = g;
        // Filled from coarse to fine: the read group's value goes everywhere, then each step below
        // overwrites the cells it has finer data for. Changing the order would lose the finer
        // values.
        memset(arr.get(), quantize(g) + o, size);
        auto blockOf = [&](int P) { return arr.get() + 1 + (size_t)(P - a) * block; };
        auto inRange = [&](int P) { return b >= a && P >= a && P <= b; };

        std::map<uint8_t, QCalDataUnit>* quals = nullptr;
        if (qUnits) {
            auto it = const_cast<SlotMap*>(qUnits)->find(e);
            if (it != qUnits->end()) quals = &it->second;
        }
        if (quals)
            for (auto& [P, u] : *quals) {
                double q = estimateEmpiricalQuality(u.observations, maxQ, g, fromFixed(u.errors));
                u.empiricalQuality = q;
                if (inRange(P)) memset(blockOf(P), quantize(q) + o, block);
            }
        // The prior for both covariates is the recalibrated quality of the slot, or the read
        // group's value when the slot has no unit; this is why the quality loop runs first.
        auto priorOf = [&](int P) {
            if (quals) {
                auto it = quals->find((uint8_t)P);
                if (it != quals->end()) return it->second.empiricalQuality;
            }
            return g;
        };

        // Context deltas by (quality slot, context code).
        std::map<uint8_t, std::vector<std::pair<bool, double>>> deltas;
        if (ctxUnits) {
            auto it = ctxUnits->find(e);
            if (it != ctxUnits->end())
                for (auto& [P, values] : it->second) {
                    const double p = priorOf(P);
                    auto& dv = deltas[P];
                    dv.assign((size_t)C + 1, {false, 0.0});
                    for (auto& [text, u] : values) {
                        int d = 0;
                        for (size_t j = 0; j < text.size(); ++j)
                            d += qcalBaseCode[(unsigned char)text[j]] << (2 * j);
                        if (d < 0 || d >= C) continue;
                        double x = estimateEmpiricalQuality(u.observations, maxQ, p, fromFixed(u.errors));
                        u.empiricalQuality = x;
                        dv[(size_t)d] = {true, x - p};
                        if (inRange(P)) memset(blockOf(P) + (size_t)d * (size_t)L, quantize(p + (x - p)) + o, (size_t)L);
                    }
                }
        }
        if (cycUnits) {
            auto it = cycUnits->find(e);
            if (it != cycUnits->end())
                for (auto& [P, values] : it->second) {
                    const double p = priorOf(P);
                    auto dIt = deltas.find(P);
                    for (auto& [text, u] : values) {
                        long v = strtol(text.c_str(), nullptr, 10);
                        int y = (v >= minCycle && v <= maxCycle) ? (int)(v - minCycle) : L - 1;
                        double x = estimateEmpiricalQuality(u.observations, maxQ, p, fromFixed(u.errors));
                        u.empiricalQuality = x;
                        const double delta = x - p;
                        if (!inRange(P)) continue;
                        uint8_t* blk = blockOf(P);
                        // Context and cycle shifts add up: p = 30, a context estimate of 28 and a
                        // cycle estimate of 33 give 30 - 2 + 3 = 31. A context without data, row C
                        // included, contributes no shift.
                        for (int c = 0; c <= C; ++c) {
                            bool has = dIt != deltas.end() && dIt->second[(size_t)c].first;
                            double value = has ? p + dIt->second[(size_t)c].second + delta : p + delta;
                            blk[(size_t)c * (size_t)L + (size_t)y] = (uint8_t)(quantize(value) + o);
                        }
                    }
                }
        }
        lookup[3 * r + (size_t)e] = std::move(arr);
    }
}

bool ReadQualCal::recalibrateRead(const Read& read, uint8_t* quals, char* bi, char* bd, const RGEntry& entry) const {
    if (!read.header || entry.index < 0) return false;
    if ((size_t)entry.index >= readGroupPlatforms.size() || readGroupPlatforms[(size_t)entry.index] < 0) return false;
    const int len = read.len;
    if (len <= 0) return true;
    const int platform = readGroupPlatforms[(size_t)entry.index];
    const int L = maxCycle >= minCycle ? maxCycle - minCycle + 2 : 1;
    const char* bases = read.getBases();
    const bool reverse = read.flag & 0x10;
    const bool second = (read.flag & 0x1) && (read.flag & 0x80);

    // Working arrays on the stack: the cycle arrays are bounded by the cycle limit, which the read must not pass.
    if (len > args.maximum_cycle_value) {
        int32_t dummy;
        computeCycleKeys(bases, len, platform, second, reverse, minCycle, maxCycle, L - 1, args.maximum_cycle_value,
                         cycleTable.data(), &dummy, &dummy);
    }
    int32_t* cycM = (int32_t*)alloca(sizeof(int32_t) * (size_t)len);
    int32_t* cycI = (int32_t*)alloca(sizeof(int32_t) * (size_t)len);
    int32_t* ctx = (int32_t*)alloca(sizeof(int32_t) * (size_t)len);
    size_t* key = (size_t*)alloca(sizeof(size_t) * (size_t)len);  // context code * L + cycle code, per base
    CycleKeys cyc = computeCycleKeys(bases, len, platform, second, reverse, minCycle, maxCycle, L - 1,
                                     args.maximum_cycle_value, cycleTable.data(), cycM, cycI);
    int uStart = 0, uLen = 0;
    // Taken from the original qualities before rewrite() changes them; the indel pass reuses the
    // same range.
    usableRange(quals, len, args.tail_quality_threshold, uStart, uLen);

    const int minQual = args.min_qual;
    const size_t r = 3 * (size_t)entry.index;
    // Rewrites one event's values q[0, len) through its table and the current keys.
    auto rewrite = [&](int e, uint8_t* q) {
        const uint8_t* table = lookup[r + (size_t)e].get();
        const auto [lo, hi] = lookupRange[r + (size_t)e];
        const uint8_t rgValue = table[0];
        if (hi < lo) {
            for (int j = 0; j < len; ++j)
                if (q[j] >= minQual) q[j] = rgValue;
            return;
        }
        const int k = e == MISMATCH ? args.mismatches_context_size : args.indels_context_size;
        const size_t block = ((size_t)1 << (2 * k)) + 1;
        const size_t rowSize = block * (size_t)L;
        const unsigned span = (unsigned)(hi - lo);
        const uint8_t* rows = table + 1;
        for (int j = 0; j < len; ++j) {
            const int s = q[j];
            if (s < minQual) continue;
            // A slot below lo wraps to a huge unsigned number, so one comparison rejects both
            // sides: lo = 10, hi = 40 and s = 7 give d = 4294967293, beyond the span of 30.
            const unsigned d = (unsigned)(s - lo);
            q[j] = d <= span ? rows[(size_t)d * rowSize + key[j]] : rgValue;
        }
    };
    auto makeKeys = [&](int k, const int32_t* cy) {
        const int C = 1 << (2 * k);
        computeContextKeys(bases, len, k, reverse, uStart, uLen, C, ctx);
        // ctx and key are shared buffers, so the mismatch rewrite has to finish before the indel
        // keys are made. Context code 14 with L = 8 and column 3 gives key 115.
        for (int j = 0; j < len; ++j) key[j] = (size_t)ctx[j] * (size_t)L + (size_t)cy[j];
    };

    if (lookup[r + MISMATCH]) {
        makeKeys(args.mismatches_context_size, cyc.mismatch);
        rewrite(MISMATCH, quals);
    }
    uint8_t* indel[2] = {lookup[r + INSERTION] ? (uint8_t*)bi : nullptr, lookup[r + DELETION] ? (uint8_t*)bd : nullptr};
    if (indel[0] || indel[1]) {
        makeKeys(args.indels_context_size, cyc.indel);
        if (indel[0]) rewrite(INSERTION, indel[0]);
        if (indel[1]) rewrite(DELETION, indel[1]);
    }
    return true;
}

}  // namespace qcal
