/*
 * Turns a clipped read into the engine's per-position transition values and later adjusts that
 * read's row of haplotype likelihoods. prepareRead derives base, insertion, deletion and gap
 * continuation qualities, hands them to engine.setTransition and returns the position count;
 * finishRead then edits the row in place. The indel model takes gap opening from tags or from a
 * table by run length, the haplotype model works in the engine's scratch memory, and the
 * tumor/normal model forwards both calls to one of its two haplotype models.
 */
#include "algo/vcall/ReadModels.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "readdata/bam/ReadFileHeader.h"

namespace {

// Quality bytes handed to the engine keep their low 7 bits.
inline uint8_t q7(int v) { return (uint8_t)(v & 0x7f); }

void printParamError(const std::string& key, double value, const char* what) {
    fprintf(stderr, "PairHMM param %s value %f is %s\n", key.c_str(), value, what);
}

// Integer parameters: the value must be a whole number within [lo, hi].
template <typename I>
bool setInteger(const std::map<std::string, double>& params, const char* key, I& field, double lo, double hi) {
    auto it = params.find(key);
    // An absent key counts as success and leaves the field as it was, so true means nothing was
    // refused, not that a value was set.
    if (it == params.end()) return true;
    double v = it->second;
    double r = std::round(v);
    // Infinity ends here as well, because inf - inf is NaN. A tiny rounding error such as
    // 30.0000000001 passes and is stored as 30.
    if (!(std::fabs(r - v) <= 1e-9)) {  // NaN is not an integer either
        printParamError(key, v, "not an integer");
        return false;
    }
    if (r < lo || r > hi) {
        printParamError(key, r, "out of range");
        return false;
    }
    field = (I)r;
    return true;
}

bool setDouble(const std::map<std::string, double>& params, const char* key, double& field) {
    auto it = params.find(key);
    if (it == params.end()) return true;
    double v = it->second;
    if (v < -DBL_MAX || v > DBL_MAX) {
        printParamError(key, v, "out of range");
        return false;
    }
    field = v;
    return true;
}

void debugLine(const ReadClip& clip, int n, const char* bases, const uint8_t* quals, const char* ins, const char* del) {
    std::string s = clip.read->name ? clip.read->name : "";
    char head[64];
    snprintf(head, sizeof head, "\t%u-%u\t", clip.sloc + 1, clip.eloc);
    s += head;
    if (n > 0) {
        s.append(bases, n);
        s += '\t';
        for (int j = 0; j < n; ++j) s += (char)(quals[j] + 33);
        s += '\t';
        s.append(ins, n);
        s += '\t';
        s.append(del, n);
    } else {
        s += "\t\t\t";
    }
    s += '\n';
    fputs(s.c_str(), stderr);
}

}  // namespace

// Unit lengths are tried from short to long and the first with two adjacent copies wins; copies
// ending at j are then counted with that same unit. For GATATATC with j = 2, unit A fails, AT
// matches at 3 and 5, and one more AT lies at 1, giving unitLen 2 and count 3.
void findRepeatAfter(const char* b, int n, int j, int& unitLen, int& count) {
    const char* unit = b + j + 1;
    int forward = 0, k = 0;
    for (int len = 1; len <= std::min(8, n - j - 1); ++len) {
        if (j + 1 + 2 * len > n) continue;
        int copies = 1;
        for (int at = j + 1 + len; at + len <= n && memcmp(b + at, unit, len) == 0; at += len) ++copies;
        if (copies >= 2) {
            k = len;
            forward = copies;
            break;
        }
    }
    if (k == 0) {
        k = 1;
        forward = 1;
    }
    int backward = 0;
    for (int start = j - k + 1; start >= 0 && memcmp(b + start, unit, k) == 0; start -= k) ++backward;
    unitLen = k;
    count = forward + backward;
}

// ---- IndelModel --------------------------------------------------------------------------------------------

IndelModel::IndelModel(uint8_t gapOpenQual, uint8_t gapContQual) : indelGOP(gapOpenQual), indelGCP(gapContQual) {
    buildTable();
}

// Entries 0 to 3 keep indelGOP; from 4 on the value drops by one per base, with 30 as the lower
// limit. With indelGOP 45, a run of 4 gives 44, a run of 10 gives 38 and a run of 18 gives 30. The
// table is a copy, so it has to be rebuilt whenever indelGOP changes.
void IndelModel::buildTable() {
    gapOpenTable.assign(20, indelGOP);
    for (int i = 4; i < 20; ++i) gapOpenTable[i] = (uint8_t)std::max(indelGOP - (i - 3), 30);
}

bool IndelModel::setParams(const std::map<std::string, double>& params) {
    bool ok = true;
    if (params.count("indelGOP")) {
        if (setInteger(params, "indelGOP", indelGOP, 0, 255))
            buildTable();
        else
            ok = false;
    }
    if (!setInteger(params, "indelGCP", indelGCP, 0, 255)) ok = false;
    return ok;
}

int32_t IndelModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
    const Read* read = clip.read;
    int n = clip.eoff - clip.soff;
    const char* bases = read->getBases() + clip.soff;
    const uint8_t* quals = read->getQuals() + clip.soff;
    const char* bi = read->getBI();
    const char* bd = read->getBD();
    const uint8_t gcp = q7(indelGCP);
    // Both tags are needed: if one is absent the other is ignored and the table is used. The tags
    // cover the whole read, so they are shifted by soff to line up with the clipped bases.
    if (bi && bd) {
        bi += clip.soff;
        bd += clip.soff;
        for (int j = 0; j < n; ++j) engine.setTransition(n, j, q7(quals[j]), q7(bi[j] - 33), q7(bd[j] - 33), gcp);
        if (debug) debugLine(clip, n, bases, quals, bi, bd);
        return n;
    }
    // Gap opening by the length of the homopolymer run each base belongs to.
    std::string text;
    if (debug) text.resize(n);
    for (int j = 0; j < n;) {
        int e = j + 1;
        while (e < n && bases[e] == bases[j]) ++e;
        // Runs are measured inside the clip, so bases cut off at its edges do not count. With
        // indelGOP 45, the bases of a run of 5 share the value 43.
        uint8_t g = gapOpenTable[std::min(e - j, 19)];
        for (int t = j; t < e; ++t) {
            engine.setTransition(n, t, q7(quals[t]), q7(g), q7(g), gcp);
            if (debug) text[t] = (char)(g + 33);
        }
        j = e;
    }
    if (debug) debugLine(clip, n, bases, quals, text.data(), text.data());
    return n;
}

// ---- HaploModel --------------------------------------------------------------------------------------------

bool HaploModel::setParams(const std::map<std::string, double>& params) {
    bool ok = true;
    // The non-short-circuit &= lets later keys be checked and reported after a refusal; accepted
    // values stay stored even when the result is false.
    ok &= setInteger(params, "insQualCap", insQualCap, 0, 255);
    ok &= setInteger(params, "delQualCap", delQualCap, 0, 255);
    ok &= setInteger(params, "constantGCP", constantGCP, 0, 255);
    ok &= setInteger(params, "mapQualCap", mapQualCap, 0, 255);
    ok &= setInteger(params, "baseQualThresh", baseQualThresh, 0, 255);
    ok &= setDouble(params, "log10MismapRate", log10MismapRate);
    ok &= setDouble(params, "maxErrorRatePerBase", maxErrorRatePerBase);
    ok &= setDouble(params, "maxErrorsForRead", maxErrorsForRead);
    ok &= setDouble(params, "log10QualPerBase", log10QualPerBase);
    ok &= setInteger(params, "filterPoorlyModeledRead", filterPoorlyModeledRead, INT_MIN, INT_MAX);
    ok &= setInteger(params, "useSymmetricalCap", useSymmetricalCap, INT_MIN, INT_MAX);
    return ok;
}

int32_t HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
    int start, end;
    clip.paddedRange(start, end);
    int n = end - start;
    // Scratch is used as four blocks of n bytes: bases, base qualities, insertion and deletion
    // qualities. This is why adjustLength asks for 4 * readLen; a fifth array would need both
    // changed.
    uint8_t* scratch = engine.scratchData();
    const char* bases = clip.getBases(reinterpret_cast<char*>(scratch));
    const uint8_t* quals = Read::clipGetQuals(scratch + n, clip);
    const char* ins = clip.getBIQuals(reinterpret_cast<char*>(scratch + 2 * n));
    const char* del = clip.getBDQuals(reinterpret_cast<char*>(scratch + 3 * n));
    // A nonzero mapQualCap replaces the read's mapping quality and is not combined with it: with a
    // cap of 60, a read of mapq 20 is limited to 60.
    int mqCap = mapQualCap ? mapQualCap : clip.read->mapq;
    for (int j = 0; j < n; ++j) {
        int bq = quals[j];
        uint8_t iq = q7(ins[j] - 33), dq = q7(del[j] - 33);
        // The last base has nothing after it, which findRepeatAfter does not accept.
        if (j < n - 1 && indelQualModel) {
            int unitLen, count;
            findRepeatAfter(bases, n, j, unitLen, count);
            indelQualModel->capGapQuals(bases + j + 1, unitLen, count, &iq, &dq);
        }
        // The lower limit of 6 is applied after the cap, so it holds even for a cap below 6.
        iq = std::max<uint8_t>(std::min(iq, insQualCap), 6);
        dq = std::max<uint8_t>(std::min(dq, delQualCap), 6);
        bq = std::min(bq, mqCap);
        // The test sees the quality after the mapping cap: with threshold 18, a base of quality 35
        // in a read of mapq 10 becomes 10 and then 6.
        if (bq < baseQualThresh) bq = 6;
        engine.setTransition(n, j, q7(bq), q7(iq), q7(dq), q7(constantGCP));
    }
    if (debug) debugLine(clip, n, bases, quals, ins, del);
    return n;
}

void HaploModel::finishRead(const ReadClip& clip, double* row, int32_t K, int32_t refIndex) const {
    // The allowed errors grow with the clipped length up to maxErrorsForRead. With the defaults,
    // 30 bases give ceil(0.6) = 1 and a threshold of -4, while 250 bases give 5, limited to 2, and
    // a threshold of -8.
    double maxErrors = std::min(std::ceil((clip.eoff - clip.soff) * maxErrorRatePerBase), maxErrorsForRead);
    double threshold = maxErrors * log10QualPerBase;
    double best = -std::numeric_limits<double>::infinity();
    for (int h = 0; h < K; ++h)
        if (h != refIndex || useSymmetricalCap) best = std::max(best, row[h]);
    // With the default rate, a best value of -3 puts the floor at -7.5, so a haplotype at -12 is
    // raised to -7.5. By default the reference has no part in this best value.
    double floor = best + log10MismapRate;
    for (int h = 0; h < K; ++h)
        if (row[h] < floor) row[h] = floor;
    // The reference joins only now, after the floor is applied, so a read that fits the reference
    // well is not marked as poorly modelled.
    if (refIndex >= 0) best = std::max(best, row[refIndex]);
    // Poorly modelled: a NaN with its sign clear (a set sign means "counted but not genotyped").
    if (threshold > best && filterPoorlyModeledRead) row[0] = std::numeric_limits<double>::quiet_NaN();
}

// ---- TumorNormalModel --------------------------------------------------------------------------------------

TumorNormalModel::TumorNormalModel(int32_t normal_) : normalIndex(normal_) {
    // Set before user parameters arrive, so a mapQualCap given for the normal model later replaces
    // this 60.
    normal.setParams({{"mapQualCap", 60}});
}

const HaploModel& TumorNormalModel::pick(const ReadClip& clip) const {
    const ReadGroup* rg = clip.read->rg;
    return rg && rg->sampleIndex == normalIndex ? normal : tumor;
}

bool TumorNormalModel::setParams(const std::map<std::string, double>& params) {
    std::map<std::string, double> t, nm;
    for (const auto& [key, value] : params) {
        if (key.rfind("normal:", 0) == 0)
            nm[key.substr(7)] = value;
        else if (key.rfind("tumor:", 0) == 0)
            t[key.substr(6)] = value;
        else
            t[key] = nm[key] = value;
    }
    bool ok = tumor.setParams(t);
    if (!ok) return false;
    return normal.setParams(nm);
}

int32_t TumorNormalModel::prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const {
    return pick(clip).prepareRead(clip, engine, debug);
}

void TumorNormalModel::finishRead(const ReadClip& clip, double* row, int32_t K, int32_t refIndex) const {
    pick(clip).finishRead(clip, row, K, refIndex);
}
