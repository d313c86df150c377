// _PileupCall: a small pileup SNV caller on the variant-calling base, built only into the test program
// driver-probe. It exercises the base end to end until the real callers use it: per position it counts the
// bases of every sample, computes diploid genotype likelihoods from the base qualities, and hands them to the
// base's computeAlleleCounts, annotate and (gVCF) addReferenceSites.
//
//   driver-probe -r REF -i BAM ... --algo _PileupCall [--emit_mode variant|confident|all|gvcf]
//       [--annotation LIST] [--gq_bands TEXT] [--call_conf Q] [--emit_conf Q] [--split FILE] [--dump PATH]
//       [--model FILE] [--merge] OUTPUT [PARTIAL...]
//
// In gVCF mode the call and emit confidences are 0 and AC, AF, AN and QD are not written, as in the callers.
//
// --dump writes per emitted site the strand table counted by the strand-bias rule of pileup sites and the
// per-read ALT and REF values of the base-quality, mapping-quality and read-position rank sums.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

const int kMinBaseQual = 10;
const int kWindowPad = 60;  // reference bases kept on both sides of a step (GC content, repeats)

int baseIndex(char b) {
    switch (b) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return -1;
    }
}

class PileupCall : public VariantCallAlgo {
public:
    class Engine;

    PileupCall(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
        if (ctx.mode == AlgoContext::kHelp) {
            fprintf(stderr, "_PileupCall: test-only pileup caller (see tests/probe/PileupCall.cpp)\n");
            return;
        }
        addCommandLineHeader(argc, argv);
        loadModel(argc, argv);
        std::vector<std::string> positional;
        bool merge = false;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw InvalidArgument(name + ": option " + a + " needs a value");
                return argv[++i];
            };
            if (a == "--emit_mode") {
                std::string v = value();
                const char* modesText[] = {"variant", "confident", "all", "gvcf"};
                emitMode = -1;
                for (int m = 0; m < 4; ++m)
                    if (v == modesText[m]) emitMode = m;
                if (emitMode < 0) throw InvalidArgument(name + ": unknown emit mode " + v);
            } else if (a == "--annotation") {
                std::string v = value();
                std::vector<std::string> list;
                size_t p = 0;
                while (true) {
                    size_t c = v.find(',', p);
                    list.push_back(v.substr(p, c == std::string::npos ? std::string::npos : c - p));
                    if (c == std::string::npos) break;
                    p = c + 1;
                }
                setAnnotations(list);
            } else if (a == "--gq_bands") {
                std::string v = value();
                if (!parseIntRangeList(gqBands, v.c_str())) throw InvalidArgument(name + ": invalid GQ bands " + v);
            } else if (a == "--call_conf") {
                callConf = atof(value().c_str());
            } else if (a == "--emit_conf") {
                emitConf = atof(value().c_str());
            } else if (a == "--split") {
                loadSplitConfig(value());
            } else if (a == "--dump") {
                dumpPath = value();
            } else if (a == "--merge") {
                merge = true;
            } else if (!a.empty() && a[0] == '-' && a != "-") {
                throw InvalidArgument(name + ": unknown option " + a);
            } else {
                positional.push_back(a);
            }
        }
        // As the callers do in gVCF mode: every candidate with any support becomes a variant record (a
        // confidence threshold would hide real variants inside reference blocks), and the cohort keys that a
        // single-sample gVCF cannot give are not written.
        if (emitMode == 3) {
            callConf = emitConf = 0;
            for (const char* key : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(key);
        }
        if (positional.empty()) throw InvalidArgument(name + ": missing output file name");
        output = positional[0];
        if (merge) {
            std::vector<char*> p;
            for (size_t i = 1; i < positional.size(); ++i) p.push_back(&positional[i][0]);
            takePartialFiles((int)p.size(), p.data());
        }
        if (!dumpPath.empty()) {
            dump = fopen(dumpPath.c_str(), "w");
            if (!dump) throw InvalidArgument(name + ": cannot open dump file " + dumpPath);
        }
    }
    ~PileupCall() override {
        if (dump) fclose(dump);
    }

    Algo::Engine* createEngine(const AlgoContext& c) override;

    std::string dumpPath;
    FILE* dump = nullptr;
    std::mutex dumpLock;
};

class PileupCall::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& c, PileupCall& a) : VariantCallAlgo::Engine(c, a), owner(&a) {}
    void exec(Locus first, Locus second) override;

private:
    void callPosition(Locus p, const std::list<Read*>& pile);
    void writeDump(Locus p, const std::list<Read*>& pile, const Allele& ref, const std::vector<Allele>& alts);

    PileupCall* owner;
    std::vector<std::vector<std::pair<int, int>>> obs;  // per sample: (base index, quality), reused
    std::vector<int> depth;
    std::vector<int> refAlleles;
    std::vector<Allele> altScratch;
    std::vector<GenotypeLikelihoods> glScratch;
    std::vector<double> refL;
};

// log10((P(base | a) + P(base | b)) / 2) by quality and by the two alleles' relation to the observed base:
// 0 the allele is the base (1 - e), 1 it is another base (e / 3), 2 it stands for any non-reference base and
// the base is not the reference ((1 - e) / 3 + e / 9).
struct PairTable {
    double v[61][3][3];
    PairTable() {
        for (int q = 0; q <= 60; ++q) {
            double e = qualToErrorProbTable[q];
            double p[3] = {1 - e, e / 3, (1 - e) / 3 + e / 9};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) v[q][i][j] = std::log10((p[i] + p[j]) / 2);
        }
    }
};
const PairTable& pairTable() {
    static const PairTable t;
    return t;
}

Algo::Engine* PileupCall::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

void PileupCall::Engine::exec(Locus first, Locus second) {
    const char* contig = ctx->shard.contig;
    refStart = first > (Locus)kWindowPad ? first - kWindowPad : 0;
    refBases.assign((size_t)(second + kWindowPad - refStart), 'N');
    int n = ctx->reference->fetch(contig, refStart, second + kWindowPad, refBases.data());
    refBases.resize(n > 0 ? (size_t)n : 0);
    refEnd = refStart + (Locus)refBases.size();
    std::list<Read*> reads;
    if (ctx->reads) ctx->reads->getReads(first, second, 0x704 | (READ_INVALID << 16), reads);
    knownSites.clear();
    std::list<Read*> pile;
    auto next = reads.begin();
    for (Locus p = first; p < second; ++p) {
        for (auto it = pile.begin(); it != pile.end();)
            it = (*it)->end <= p ? pile.erase(it) : std::next(it);
        while (next != reads.end() && (*next)->pos <= p) {
            if ((*next)->end > p) pile.push_back(*next);
            ++next;
        }
        callPosition(p, pile);
    }
}

// Per sample and genotype (a, b) over the alleles, log10 of the product over the sample's bases of
// (P(base | a) + P(base | b)) / 2, with P(base | x) = 1 - e for a match and e / 3 otherwise. An allele that is
// not a base (<NON_REF>) stands for any base but the reference.
void PileupCall::Engine::callPosition(Locus p, const std::list<Read*>& pile) {
    if (p < refStart || p >= refEnd) return;
    const char refBase = refBases[p - refStart];
    const size_t ns = samples->size();
    obs.resize(ns);
    for (auto& o : obs) o.clear();
    int counts[4] = {0, 0, 0, 0};
    depth.assign(ns, 0);
    for (const Read* r : pile) {
        if (r->mapq == 0) continue;
        int sn = readSampleNumber(r);
        if (sn < 0 || (size_t)sn >= sampleIndex->size() || (*sampleIndex)[(size_t)sn] < 0) continue;
        size_t s = (size_t)(*sampleIndex)[(size_t)sn];
        Locus ws = r->pos, we = r->end;
        clipToFragment(r, ws, we);
        int o;
        if (!readOffsetAt(r, p, ws, we, o)) continue;
        int q = r->getQuals()[o];
        int b = baseIndex(r->getBases()[o]);
        ++depth[s];
        if (b < 0 || q < kMinBaseQual) continue;
        obs[s].emplace_back(b, std::min(q, 60));
        ++counts[b];
    }
    const int rb = baseIndex(refBase);
    // Candidate ALT bases: seen at least twice, most frequent first, at most three.
    std::vector<int> altBases;
    if (rb >= 0)
        for (int round = 0; round < 3; ++round) {
            int best = -1;
            for (int b = 0; b < 4; ++b)
                if (b != rb && counts[b] >= 2 && std::find(altBases.begin(), altBases.end(), b) == altBases.end() &&
                    (best < 0 || counts[b] > counts[best]))
                    best = b;
            if (best < 0) break;
            altBases.push_back(best);
        }
    static const char* kBases[] = {"A", "C", "G", "T"};
    const bool gvcf = emitMode == 3;
    Allele ref(&refBases[p - refStart], 1, 1);
    std::vector<Allele>& alts = altScratch;
    alts.clear();
    for (int b : altBases) alts.emplace_back(kBases[b], 1);
    if (gvcf) alts.push_back(NON_REF_ALLELE);

    const PairTable& table = pairTable();
    auto likelihoodOf = [&](const std::vector<std::pair<int, int>>& bases, const std::vector<int>& alleleBase,
                            std::vector<double>& out) {
        const int na = (int)alleleBase.size();
        out.assign((size_t)na * (na + 1) / 2, 0.0);
        int cls[8];
        for (const auto& [b, q] : bases) {
            for (int k = 0; k < na; ++k) {
                int x = alleleBase[k];
                cls[k] = x >= 0 ? (b == x ? 0 : 1) : (b == rb ? 1 : 2);
            }
            const auto& row = table.v[q];
            for (int k = 0, g = 0; k < na; ++k)
                for (int j = 0; j <= k; ++j, ++g) out[(size_t)g] += row[cls[j]][cls[k]];
        }
    };

    std::vector<GenotypeLikelihoods>& gls = glScratch;
    gls.resize(ns);
    for (GenotypeLikelihoods& g : gls) {
        g.ploidy = 2;
        g.log10Likelihoods.clear();
    }
    if (!altBases.empty()) {
        std::vector<int> alleleBase = {rb};
        for (int b : altBases) alleleBase.push_back(b);
        if (gvcf) alleleBase.push_back(-1);
        for (size_t s = 0; s < ns; ++s) {
            gls[s].sample = (int)s;
            if (obs[s].empty()) continue;
            likelihoodOf(obs[s], alleleBase, gls[s].log10Likelihoods);
        }
        double qual = NAN;
        std::vector<Allele> kept = alts;
        int r = computeAlleleCounts(ref, kept, gls, qual, true);
        if (r != 0) {
            if (r < 0)
                for (Allele& a : kept)
                    if (!(a.length == 1 && a.bases[0] == (char)kNonRefAlleleCode)) a.length = 0;
            if (owner->dump) writeDump(p, pile, ref, kept);
            annotate(p, ref, kept, gls, &pile, qual, nullptr, nullptr);
            return;
        }
    }
    if (gvcf) {
        refAlleles.assign({rb, -1});
        std::vector<double>& l = refL;
        if (ns == 0 || rb < 0)
            l.assign(3, 0.0);
        else
            likelihoodOf(obs[0], refAlleles, l);
        char b = refBase;
        int d = ns ? depth[0] : 0;
        addReferenceSites(p, p + 1, &b, &d, l.data(), 2);
    } else if (emitMode == 2 && altBases.empty() && rb >= 0) {
        // Mode "all": a site without any candidate is still reported, as a non-variant record.
        for (size_t s = 0; s < ns; ++s) {
            if (obs[s].empty()) continue;
            gls[s].log10Likelihoods = {0.0};
            gls[s].ploidy = 2;
            std::vector<int> alleleBase = {rb};
            likelihoodOf(obs[s], alleleBase, gls[s].log10Likelihoods);
        }
        std::vector<Allele> none;
        annotate(p, ref, none, gls, &pile, NAN, nullptr, nullptr);
    }
}

void PileupCall::Engine::writeDump(Locus p, const std::list<Read*>& pile, const Allele& ref,
                                   const std::vector<Allele>& alts) {
    int sb[4] = {0, 0, 0, 0}, hq[4] = {0, 0, 0, 0};
    std::vector<int> lists[6];  // ALT/REF base qualities, mapping qualities, read positions
    for (const Read* r : pile) {
        if (r->mapq < 1 || r->mapq > 254) continue;
        Locus ws = r->pos, we = r->end;
        clipToFragment(r, ws, we);
        int o;
        if (!readOffsetAt(r, p, ws, we, o)) continue;
        int q = r->getQuals()[o];
        char b = r->getBases()[o];
        int group = -1;
        if (b == ref.bases[0])
            group = 1;
        else
            for (const Allele& a : alts)
                if (a.length == 1 && a.bases[0] == b) group = 0;
        if (group < 0) continue;
        const int cell = (group == 1 ? 0 : 2) + ((r->flag & 0x10) ? 1 : 0);
        if (q > 5) ++sb[cell];
        if (q > 5 && std::min<int>(q, r->mapq) > 16) ++hq[cell];
        if (q < 6) continue;
        lists[group].push_back(q);
        lists[2 + group].push_back(r->mapq);
        int n = r->len;
        lists[4 + group].push_back(o < n / 2 ? o : n - 1 - o);
    }
    std::string line = std::string(ctx->shard.contig) + "\t" + std::to_string(p + 1) + "\tSB=" +
                       std::to_string(sb[0]) + "," + std::to_string(sb[1]) + "," + std::to_string(sb[2]) + "," +
                       std::to_string(sb[3]) + "\tSBHQ=" + std::to_string(hq[0]) + "," + std::to_string(hq[1]) +
                       "," + std::to_string(hq[2]) + "," + std::to_string(hq[3]);
    const char* names[] = {"BaseQ", "MQ", "ReadPos"};
    for (int k = 0; k < 3; ++k)
        for (int g = 0; g < 2; ++g) {
            line += "\t" + std::string(names[k]) + (g == 0 ? "Alt=" : "Ref=");
            for (size_t i = 0; i < lists[2 * k + g].size(); ++i)
                line += (i ? "," : "") + std::to_string(lists[2 * k + g][i]);
        }
    std::lock_guard<std::mutex> lock(owner->dumpLock);
    fprintf(owner->dump, "%s\n", line.c_str());
}

TemplateAlgoBuilder<PileupCall> builder("_PileupCall", "_test");

}  // namespace
