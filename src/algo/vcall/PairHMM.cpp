/*
 * Computes rows of log10 likelihoods, one value per read and haplotype. A PairHMM owns the read
 * model its constructor picked, and calcLikelihoodChunk uses that shared model to load each read
 * into an engine belonging to the running thread. The engine scores the haplotypes one after
 * another, a double-precision twin redoes very small results, and the model then finishes the row.
 * Constructors check the engine name up front, so a bad setting fails there and not later inside a
 * chunk.
 */
#include "algo/vcall/PairHMM.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <strings.h>

#include "algo/vcall/PairHMMEngines.h"
#include "algo/vcall/ReadModels.h"
#include "base/Exception.h"
#include "base/Switches.h"

namespace {

// Each name starting with 'f' has a counterpart starting with 'd'; initThreadEngines relies on
// this when it derives the twin's name.
const char* const kEngineNames[] = {"frh",    "drh",    "fhr",    "dhr",    "frhsse", "drhsse",
                                    "fhrsse", "dhrsse", "frhavx", "drhavx", "fhravx", "dhravx"};

// Index 0 attaches no PCR model. A negative index, such as pcrModelIndex returns for an unknown
// name, makes init throw.
HaploModel* newHaploModel(int pcrModelIndex) {
    auto* h = new HaploModel;
    if (pcrModelIndex != 0) {
        auto* m = new OriginalIndelQualModel;
        h->indelQualModel.reset(m);
        m->init((double)pcrModelIndex);  // the rate factor of index k is k
    }
    return h;
}

// The engines of one thread; deleted (twin first) when the thread ends.
struct ThreadEngines {
    PairHMM::Engine* primary = nullptr;
    // Stays null if the thread's first engine is already a double one.
    PairHMM::Engine* twin = nullptr;
    ~ThreadEngines() {
        delete twin;
        delete primary;
    }
};
thread_local ThreadEngines tlsEngines;

// A haplotype as handed to the engine. bases points into the caller's allele or the chunk's
// padding buffer and is not owned; index is the haplotype's column, which sorting would otherwise
// lose.
struct WorkHap {
    const char* bases;
    int len;
    int index;
};

}  // namespace

// ---- construction ------------------------------------------------------------------------------------------

PairHMM::PairHMM(uint8_t gapOpenQual, uint8_t gapContQual) {
    checkEngineName(threadEngineName());
    model = new IndelModel(gapOpenQual, gapContQual);
}

PairHMM::PairHMM(int pcrModelIndex) {
    checkEngineName(threadEngineName());
    model = newHaploModel(pcrModelIndex);
}

PairHMM::PairHMM(const char* pcrModelPath) {
    checkEngineName(threadEngineName());
    // Held by a smart pointer until the table has loaded: that may throw, and ~PairHMM does not
    // run for an object whose constructor throws.
    auto h = std::make_unique<HaploModel>();
    h->indelQualModel = std::make_unique<IndelQualCalTable>(pcrModelPath);
    model = h.release();
}

PairHMM::PairHMM(int pcrModelIndex, int normalSampleIndex) {
    checkEngineName(threadEngineName());
    auto tn = std::make_unique<TumorNormalModel>(normalSampleIndex);
    if (pcrModelIndex != 0) {
        // Tumor and normal each own their PCR model, so two objects are made even though their
        // caps are equal.
        for (HaploModel* h : {&tn->tumor, &tn->normal}) {
            auto m = std::make_unique<OriginalIndelQualModel>();
            m->init((double)pcrModelIndex);
            h->indelQualModel = std::move(m);
        }
    }
    model = tn.release();
}

PairHMM::PairHMM(const char* pcrModelPath, int normalSampleIndex) {
    checkEngineName(threadEngineName());
    auto tn = std::make_unique<TumorNormalModel>(normalSampleIndex);
    tn->tumor.indelQualModel = std::make_unique<IndelQualCalTable>(pcrModelPath);
    tn->normal.indelQualModel = std::make_unique<IndelQualCalTable>(pcrModelPath);
    model = tn.release();
}

PairHMM::~PairHMM() { delete model; }

bool PairHMM::setParams(const std::map<std::string, double>& params) { return model->setParams(params); }

int PairHMM::pcrModelIndex(const char* name) {
    static const char* const names[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
    for (int i = 0; i < 4; ++i)
        if (name && strcasecmp(name, names[i]) == 0) return i;
    return -1;
}

// The switch is returned unchecked, which is why constructors pass the result to checkEngineName.
// The built-in choices are all float engines, so they come with a twin.
std::string PairHMM::threadEngineName() {
    const auto& sw = startupSwitches().phmm;
    if (sw) return *sw;
    if (pairHMMHasAVX()) return "fhravx";
    if (pairHMMHasSSE41()) return "frhsse";
    return "frh";
}

// The match is exact, case included. The name is checked before the processor, so an unknown name
// ending in "avx" is reported as unknown.
void PairHMM::checkEngineName(const std::string& name) {
    if (std::find_if(std::begin(kEngineNames), std::end(kEngineNames),
                     [&](const char* n) { return name == n; }) == std::end(kEngineNames))
        throw InvalidArgument("phmm: unknown pair-HMM engine '" + name +
                              "' (expected frh, drh, fhr, dhr, optionally followed by sse or avx)");
    if (name.ends_with("avx") && !pairHMMHasAVX()) throw InvalidArgument("AVX instructions are not supported");
    if (name.ends_with("sse") && !pairHMMHasSSE41()) throw InvalidArgument("SSE4.1 instructions are not supported");
}

// ---- per-thread engines ------------------------------------------------------------------------------------

void initThreadEngines() {
    ThreadEngines& t = tlsEngines;
    std::string name = PairHMM::threadEngineName();
    PairHMM::Engine* e = PairHMM::Engine::create(name.c_str());
    if (!e) throw RuntimeError("phmm: unknown pair-HMM engine '" + name + "'");
    // The old engine goes only after the new one exists, so a failed create leaves the thread with
    // what it had.
    delete t.primary;
    t.primary = e;
    if (name[0] != 'd') {
        // For example "fhravx" becomes "dhravx", keeping the orientation and instruction set.
        name[0] = 'd';
        delete t.twin;
        // Cleared before create, which may throw; otherwise the thread's cleanup would delete the
        // old twin a second time.
        t.twin = nullptr;
        t.twin = PairHMM::Engine::create(name.c_str());
    }
}

PairHMM::Engine* threadPrimaryEngine() { return tlsEngines.primary; }
PairHMM::Engine* threadTwinEngine() { return tlsEngines.twin; }

// ---- one chunk ---------------------------------------------------------------------------------------------

void calcLikelihoodChunk(const PairHMM* hmm, const std::vector<ReadClip>& reads, const std::vector<Allele>& haps,
                         double* out, uint32_t first, uint32_t last, int32_t debug) {
    const int K = (int)haps.size();
    if (K == 0) return;
    const PairHMM::Model& model = *hmm->model;

    // Sizes are taken over the whole chunk, so one reserve and one set of padded haplotypes serve
    // all its reads.
    int maxReadLen = 0, padMax = 0;
    for (uint32_t r = first; r < last; ++r) {
        int s, e;
        reads[r].paddedRange(s, e);
        maxReadLen = std::max(maxReadLen, e - s);
        padMax = std::max({padMax, (int)reads[r].lpad, (int)reads[r].rpad});
    }
    int maxHapLen = 0, refIndex = -1;
    size_t padBytes = 0;
    for (int h = 0; h < K; ++h) {
        // Flag 2 pads the front and flag 4 the back, so length 100 with both flags and padMax 10
        // gives 120.
        int len = haps[h].length + ((haps[h].flags & 2) ? padMax : 0) + ((haps[h].flags & 4) ? padMax : 0);
        maxHapLen = std::max(maxHapLen, len);
        if (haps[h].flags & 1) refIndex = h;
        if (haps[h].flags & 6) padBytes += len;
    }

    // Working haplotypes, padded with 'Z' where asked, sorted so that neighbours share prefixes.
    std::vector<char> padded(padBytes);
    std::vector<WorkHap> work(K);
    // The buffer already has its full size and must not grow, because work keeps pointers into it.
    char* at = padded.data();
    for (int h = 0; h < K; ++h) {
        const Allele& a = haps[h];
        if (a.flags & 6) {
            char* start = at;
            if (a.flags & 2) at = std::fill_n(at, padMax, 'Z');
            at = std::copy_n(a.bases, a.length, at);
            if (a.flags & 4) at = std::fill_n(at, padMax, 'Z');
            work[h] = {start, (int)(at - start), h};
        } else {
            work[h] = {a.bases, a.length, h};
        }
    }
    // A haplotype sorts before its own extensions: ACG, ACGT, ACT. The engine reuses rows shared
    // with the previous haplotype, so this order saves work without affecting which column a
    // result goes to.
    std::sort(work.begin(), work.end(), [](const WorkHap& a, const WorkHap& b) {
        int c = memcmp(a.bases, b.bases, std::min(a.len, b.len));
        return c != 0 ? c < 0 : a.len < b.len;
    });
    std::vector<char> readBuf(maxReadLen);

    // Engines are made lazily, by the first chunk with haplotypes that a thread runs.
    if (!threadPrimaryEngine()) initThreadEngines();
    PairHMM::Engine& engine = *threadPrimaryEngine();
    PairHMM::Engine* twin = threadTwinEngine();
    const int hapCap = std::max(maxHapLen, 1);
    const int scratchBytes = model.adjustLength(maxReadLen);
    engine.reserve(maxReadLen, hapCap, scratchBytes);

    for (uint32_t r = first; r < last; ++r) {
        // Widened before multiplying, so the offset does not wrap at 32 bits in a large matrix.
        double* row = out + (size_t)r * K;
        // row[0] is read before anything is written, so the caller must initialise it for each
        // row.
        if (std::isnan(row[0])) continue;
        const ReadClip& clip = reads[r];
        // With K = 3 and debug = 8, 7 / 3 selects read 2 and the test below selects haplotype 7 -
        // 6 = 1.
        bool dbg = debug < 0 || (debug > 0 && (uint32_t)((debug - 1) / K) == r);
        // One load serves all haplotypes of the read, since the engine keeps the probabilities
        // between calls.
        int n = model.prepareRead(clip, engine, dbg);
        const char* bases = clip.getBases(readBuf.data());
        for (const WorkHap& w : work) {
            if (debug < 0 || (debug > 0 && (int64_t)debug - 1 == (int64_t)r * K + w.index)) {
                fprintf(stderr, "%s\t", (haps[w.index].flags & 1) ? "REF" : "HAP");
                fwrite(w.bases, 1, w.len, stderr);
                fputc('\n', stderr);
            }
            double v;
            if (n <= 0) {
                v = 0.0;  // nothing to explain
            } else if (w.len <= 0) {
                // log10 of zero: an empty haplotype cannot produce a read that has bases.
                v = -std::numeric_limits<double>::infinity();
            } else {
                v = engine.computeLikelihood(n, bases, w.len, w.bases, dbg);
                // A float result of -70 is redone, one of -60 is kept. The twin may still hold an
                // earlier read or smaller capacities, so it is reserved and loaded before
                // computing.
                if (v < kPairHMMTwinThreshold && twin) {
                    twin->reserve(maxReadLen, hapCap, scratchBytes);
                    model.prepareRead(clip, *twin, dbg);
                    v = twin->computeLikelihood(n, bases, w.len, w.bases, dbg);
                }
            }
            // Stored by original index, which undoes the sorting.
            row[w.index] = v;
        }
        // Runs after the haplotype loop because it works on the complete row; refIndex is -1 when
        // no haplotype carries flag 1.
        model.finishRead(clip, row, K, refIndex);
    }
}
