/*
 * Builds candidate haplotypes for a region from the features its reads show at each locus.
 * RegionFeatures collects them and, when asked, extends soft clips; the filter then yields the
 * loci with one feature and those with several. Scaffolds, vectors with one feature index per
 * multi-feature locus or -1, are merged greedily into colours by colorScaffolds, and
 * createHaplotype spells each colour as bases and a CIGAR. The region check runs the same steps as
 * far as the scaffolds but only classifies the region, and the text dump stops before the filter.
 */
#include "algo/assembler/FeatureGraphAssembler.h"

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/HaplotypeLess.h"
#include "base/Logger.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

Logger logger("FeatureGraphAssembler");

// With debugFlags 1 assemble prints only the feature counts covered by the colours; 4 adds the
// full trace.
constexpr int kTraceBit = 4;

void printLocus(const char* label, const char* contig, const LocusFeatureSet& s, const std::vector<int64_t>* counts) {
    fprintf(stderr, "%s%s:%u(%c,%d) ", label, contig, (unsigned)s.pos, s.refBase, s.depth);
    for (size_t j = 0; j < s.features.size(); ++j) {
        const int n = counts ? (int)(*counts)[j] : s.features[j].count;
        if (s.features[j].text.empty())
            fprintf(stderr, "-(%d) ", n);
        else
            fprintf(stderr, "%s(%d) ", s.features[j].text.c_str(), n);
    }
    fprintf(stderr, "\n");
}

void printGroups(const char* kind, const char* contig, Locus pos, const std::vector<SoftClipGroup>& groups) {
    for (const SoftClipGroup& g : groups) {
        fprintf(stderr, "%s softclip at %s:%u %s generates ", kind, contig, (unsigned)pos, g.sequence.c_str());
        for (const PlacedFeature& f : g.features) fprintf(stderr, "%d:%s ", f.pos, f.text.c_str());
        fprintf(stderr, "\n");
    }
}

// Conflict: some locus in [first, end) where both name a feature and the features differ.
bool conflicts(const FeatureSetScaffold& a, const FeatureSetScaffold& b, int first, int end) {
    // -1 means that no feature is named, so it fits anything: {0, -1} and {0, 1} do not conflict.
    for (int i = first; i < end; ++i)
        if (a[i] >= 0 && b[i] >= 0 && a[i] != b[i]) return true;
    return false;
}

void setLocation(Haplotype& h, const Interval& region) {
    h.loc.start = (int32_t)region.start;
    h.loc.end = (int32_t)region.end;
    h.loc.contigName = region.contig;
}

// The per-call state shared by assemble and checkRegion: features, soft clips and the filtered loci.
struct RegionFeatures {
    Interval region;
    const char* ref = nullptr;
    std::vector<LocusFeatureSet> sets;
    std::vector<LocusSoftClip> softClips;
    std::vector<LocusSoftClipInfo> softClipInfo;
    std::vector<LocusFeatureSet> multi, single;

    RegionFeatures(const Haplotype* refHap, const std::vector<ReadClip>& clips, const FeatureGraphParams& p,
                   bool alwaysExtend) {
        region.contig = refHap->loc.contigName;
        region.start = (Locus)refHap->loc.start;
        region.end = (Locus)refHap->loc.end;
        ref = refHap->bases;
        // Order matters: the soft clips gathered here, with the locus sets, are the input of
        // handleSoftClips. multi and single stay empty until the caller runs filterLocusFeatures.
        collectLocusFeatures(region.start, region.end, clips, ref, sets, softClips, p.minBaseQuality,
                             p.extendSoftClips, p.minClipLength, p.minMappingQuality);
        if (p.extendSoftClips || alwaysExtend)
            handleSoftClips(region.start, region.end, ref, softClips, sets, softClipInfo, p.softClipScoreThreshold);
    }
};

}  // namespace

// Takes scaffolds by first locus, strongest first, and adds each to the best-scoring colour it
// does not contradict, or opens a new one. With {0, 0, -1} of support 5, {1, 1, -1} of 3 and {-1,
// 0, 1} of 4, the first two open colours and the third joins the first, giving {0, 0, 1} with
// score 9. vertices must be ordered by first locus, since v only moves forward.
void colorScaffolds(const std::vector<LocusFeatureSet>& multi, const std::vector<ScaffoldGraph_Vertex>& vertices,
                    int32_t maxHaplotypes, std::vector<ScaffoldWithScore>& colours) {
    const int nLoci = (int)multi.size();
    std::vector<const ScaffoldGraph_Vertex::Info*> group;
    size_t v = 0;
    for (int f = 0; f < nLoci; ++f) {
        group.clear();
        // Vertices come in scaffold-map order, so those starting at locus f are consecutive.
        while (v < vertices.size() && vertices[v].vertexInfo.firstLocus < f) ++v;
        while (v < vertices.size() && vertices[v].vertexInfo.firstLocus == f) group.push_back(&vertices[v++].vertexInfo);
        if (group.size() >= 2)
            std::stable_sort(group.begin(), group.end(), [](const auto* a, const auto* b) {
                if (a->support != b->support) return a->support > b->support;
                return a->scaffold > b->scaffold;   // signed: -1 loses to any feature index
            });
        for (const auto* s : group) {
            // Starting below zero lets a colour with score 0 be chosen; the strict comparison
            // gives ties to the colour opened first.
            double best = -1.0;
            ScaffoldWithScore* chosen = nullptr;
            for (ScaffoldWithScore& c : colours)
                if (!conflicts(c.scaffold, s->scaffold, s->firstLocus, s->endLocus) && c.score > best) {
                    best = c.score;
                    chosen = &c;
                }
            if (chosen) {
                // Loci the scaffold leaves at -1 keep what the colour had, and the named ones were
                // found free of conflict, so merging fills gaps but never changes a choice.
                for (int i = s->firstLocus; i < s->endLocus; ++i)
                    if (s->scaffold[i] >= 0) chosen->scaffold[i] = s->scaffold[i];
                chosen->score += s->support;
            } else {
                colours.push_back(ScaffoldWithScore{s->scaffold, (double)s->support});
            }
        }
    }
    const ScaffoldLess less;
    std::stable_sort(colours.begin(), colours.end(), [&](const ScaffoldWithScore& a, const ScaffoldWithScore& b) {
        if (a.score != b.score) return a.score > b.score;
        return less(b.scaffold, a.scaffold);
    });
    // The cap comes after all merging, so later scaffolds could still raise a weak colour's score.
    // A negative maximum becomes a huge unsigned number and drops nothing; zero drops every
    // colour.
    if (colours.size() > (uint32_t)maxHaplotypes) colours.resize((uint32_t)maxHaplotypes);
}

// Walks the two position-ordered locus lists together and copies reference bases between loci. For
// region [100, 110) with only a deleted base at 104 the walk gives 4M1D5M. The caller owns the
// returned haplotype.
Haplotype* createHaplotype(const std::vector<LocusFeatureSet>& multi, const FeatureSetScaffold& scaffold,
                           const std::vector<LocusFeatureSet>& single, const Interval& region, const char* ref,
                           bool realign) {
    std::string bases;
    Cigar cigar;
    Locus a = region.start;
    // A single-feature locus is enough to clear this flag, whatever its text; among multi-feature
    // loci only a one-letter feature equal to the reference base keeps it set.
    bool isRef = single.empty();
    size_t m = 0, s = 0;
    // Skips loci without a chosen feature, also those past the end of a short or empty scaffold;
    // their bases then come from the reference.
    auto nextMulti = [&] {
        while (m < multi.size() && (m >= scaffold.size() || scaffold[m] < 0)) ++m;
    };
    nextMulti();
    while (m < multi.size() || s < single.size()) {
        const LocusFeatureSet* locus;
        const std::string* text;
        if (s < single.size() && (m >= multi.size() || single[s].pos < multi[m].pos)) {
            locus = &single[s++];
            text = &locus->features[0].text;
        } else {
            // Two loci at one position would spell that reference base twice.
            assemblerCheck(s >= single.size() || single[s].pos != multi[m].pos,
                           "single and multi-feature loci at one position");
            locus = &multi[m];
            text = &locus->features[scaffold[m]].text;
            if (text->size() != 1 || (*text)[0] != locus->refBase) isRef = false;
            ++m;
            nextMulti();
        }
        const Locus p = locus->pos;
        if (p > a) {
            bases.append(ref + (a - region.start), p - a);
            cigar.append(p - a, Cigar::M);
        }
        if (text->empty()) {
            cigar.append(1, Cigar::D);
        } else {
            bases += *text;
            // A longer text is spelled as inserted bases followed by one aligned base, so ACG
            // gives 2I1M: the insertion lies before the locus.
            if (text->size() > 1) cigar.append((uint32_t)text->size() - 1, Cigar::I);
            cigar.append(1, Cigar::M);
        }
        a = p + 1;
    }
    if (region.end > a) {
        bases.append(ref + (a - region.start), region.end - a);
        cigar.append(region.end - a, Cigar::M);
    }
    auto h = std::make_unique<Haplotype>();
    // The haplotype takes this buffer over, marked by ownsBases; length leaves out the terminating
    // zero.
    char* own = static_cast<char*>(malloc(bases.size() + 1));
    if (!own) throw std::bad_alloc();
    memcpy(own, bases.data(), bases.size());
    own[bases.size()] = 0;
    h->bases = own;
    h->ownsBases = true;
    h->length = bases.size();
    h->isRef = isRef;
    h->cigar = cigar;
    // The CIGAR built by the walk remains when realignment is off, has nothing to align or fails;
    // the attempt goes into its own variable so that a rejected one cannot replace it.
    if (realign && region.end > region.start && !bases.empty()) {
        Cigar aligned;
        if (CigarUtils::calculateCigar(ref, region.end - region.start, h->bases, h->length, aligned) &&
            !aligned.empty())
            h->cigar = aligned;
    }
    return h.release();
}

void FeatureGraphAssembler::assemble(const Haplotype* refHap, const std::vector<ReadClip>& clips,
                                     AssemblyResultSet* out) const {
    const FeatureGraphParams& p = *params;
    const bool trace = (debugFlags & kTraceBit) != 0;
    AssemblyResultSet mine;
    mine.add(refHap);
    RegionFeatures rf(refHap, clips, p, false);
    const Interval& region = rf.region;
    // Fills rf.multi, whose order defines the indices of every scaffold from here on, so it must
    // not change afterwards.
    filterLocusFeatures(rf.sets, rf.multi, rf.single, p);
    const char* contig = region.contig ? region.contig : "";

    if (trace) {
        if (p.extendSoftClips)
            for (size_t i = 0; i < rf.softClipInfo.size(); ++i) {
                printGroups("leading", contig, region.start + (Locus)i, rf.softClipInfo[i].leading);
                printGroups("trailing", contig, region.start + (Locus)i, rf.softClipInfo[i].trailing);
            }
        for (const LocusFeatureSet& s : rf.multi) printLocus("Features at ", contig, s, nullptr);
        for (const LocusFeatureSet& s : rf.single) printLocus("Single Features at ", contig, s, nullptr);
    }

    auto spell = [&](const FeatureSetScaffold& scaffold, double score) {
        std::unique_ptr<Haplotype> h(
            createHaplotype(rf.multi, scaffold, rf.single, region, rf.ref, p.realignHaplotypes));
        setLocation(*h, region);
        h->score = score;
        if (trace) fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
        mine.add(h.get());
    };

    if (rf.multi.empty()) {
        spell(FeatureSetScaffold(), 0);
    } else if (rf.multi.size() == 1) {
        // One locus has nothing to link, so each of its features becomes a haplotype of its own;
        // maxHaplotypes does not limit this case.
        for (size_t j = 0; j < rf.multi[0].features.size(); ++j) spell(FeatureSetScaffold{(int32_t)j}, 0);
    } else {
        ScaffoldMap scaffolds;
        collectScaffolds(region.start, region.end, clips, p.minBaseQuality, rf.multi, rf.softClipInfo, scaffolds,
                         p.minScaffoldSupport, p.extendSoftClips, p.minClipLength, p.minMappingQuality);
        std::vector<ScaffoldGraph_Vertex> vertices;
        vertices.reserve(scaffolds.size());
        // Map order is carried over to vertices, as colorScaffolds relies on it.
        for (const auto& [scaffold, support] : scaffolds) {
            if (trace) fprintf(stderr, "%s(%d)\n", scaffoldKey(scaffold, rf.multi).c_str(), support);
            ScaffoldGraph_Vertex v;
            v.vertexInfo.scaffold = scaffold;
            v.vertexInfo.support = support;
            // {-1, 2, -1, 0, -1} gives firstLocus 1 and endLocus 4. Without any named feature
            // firstLocus would stay -1, which colorScaffolds passes over.
            int first = -1, last = -1;
            for (int i = 0; i < (int)scaffold.size(); ++i)
                if (scaffold[i] >= 0) {
                    if (first < 0) first = i;
                    last = i;
                }
            v.vertexInfo.firstLocus = first;
            v.vertexInfo.endLocus = last + 1;
            vertices.push_back(std::move(v));
        }
        std::vector<ScaffoldWithScore> colours;
        colorScaffolds(rf.multi, vertices, p.maxHaplotypes, colours);
        if (debugFlags != 0) {
            fprintf(stderr, "Features covered by color:\n");
            std::vector<std::vector<int64_t>> counts(rf.multi.size());
            for (size_t i = 0; i < rf.multi.size(); ++i) counts[i].assign(rf.multi[i].features.size(), 0);
            for (const ScaffoldGraph_Vertex& v : vertices) {
                const auto& info = v.vertexInfo;
                // Each scaffold counts once, for the first colour in final order that fits it; one
                // that fits no remaining colour is left out. This runs before the gaps are filled,
                // while -1 still fits anything.
                for (const ScaffoldWithScore& c : colours) {
                    if (conflicts(c.scaffold, info.scaffold, info.firstLocus, info.endLocus)) continue;
                    for (size_t i = 0; i < info.scaffold.size(); ++i)
                        if (info.scaffold[i] >= 0) counts[i][info.scaffold[i]] += info.support;
                    break;
                }
            }
            for (size_t i = 0; i < rf.multi.size(); ++i) printLocus("Features at ", contig, rf.multi[i], &counts[i]);
        }
        // A colour that never saw a read at a locus takes the locus's last feature with a positive count.
        for (size_t i = 0; i < rf.multi.size(); ++i) {
            // Counts {7, 3, 0} pick index 1; if only index 0 has reads, 0 stays. Filling waits
            // until all merging is done, because a filled locus would conflict with scaffolds
            // naming another feature there.
            int32_t c = 0;
            for (int32_t j = (int32_t)rf.multi[i].features.size() - 1; j >= 1; --j)
                if (rf.multi[i].features[j].count > 0) {
                    c = j;
                    break;
                }
            for (ScaffoldWithScore& col : colours)
                if (col.scaffold[i] == -1) col.scaffold[i] = c;
        }
        if (trace)
            logger.info("%lu features, %lu scaffolds, %lu colors", (unsigned long)rf.multi.size(),
                        (unsigned long)vertices.size(), (unsigned long)colours.size());
        // By now every multi-feature locus has a feature in each colour; the score handed on is
        // the summed support of the scaffolds merged into it.
        for (const ScaffoldWithScore& c : colours) spell(c.scaffold, c.score);
    }

    // Hand-over: reference first, then by score, length and bases; equal haplotypes keep their spelling order.
    std::vector<Haplotype*> order = mine.haplotypes;
    if (trace) fprintf(stderr, "total haplotype: %d \n", (int)order.size());
    std::stable_sort(order.begin(), order.end(), HaplotypeLess);
    for (Haplotype* h : order) out->add(h);
    if (trace) {
        fprintf(stderr, "select %d haplotypes\n", (int)out->haplotypes.size());
        for (size_t i = 0; i < out->haplotypes.size(); ++i)
            fprintf(stderr, "haplotype %d : %s \n", (int)i, out->haplotypes[i]->toString(true).c_str());
    }
}

// Every region counts under ALL and under exactly one outcome, by number, by length and by summed
// depth. The tests run in a fixed order and the first that fails ends the check, so a call adds
// its region to failures at most once.
void FeatureGraphAssembler::checkRegion(const Haplotype* refHap, const std::vector<ReadClip>& clips,
                                        FeatureGraphCheckCounts& regions, FeatureGraphCheckCounts& bases,
                                        FeatureGraphCheckCounts& observations,
                                        std::vector<Interval>& failures) const {
    const FeatureGraphParams& p = *params;
    // Nothing is captured with the extension off, so running it always places nothing extra then.
    RegionFeatures rf(refHap, clips, p, true);
    const Interval& region = rf.region;
    const char* contig = region.contig ? region.contig : "";
    int64_t total = 0;
    for (const LocusFeatureSet& s : rf.sets) total += s.depth;
    const int64_t length = region.end > region.start ? (int64_t)(region.end - region.start) : 0;
    auto tally = [&](int outcome) {
        regions.count[outcome] += 1;
        bases.count[outcome] += length;
        observations.count[outcome] += total;
    };
    tally(FeatureGraphCheckCounts::ALL);
    filterLocusFeatures(rf.sets, rf.multi, rf.single, p);
    if (rf.multi.empty()) {
        tally(FeatureGraphCheckCounts::NO_MULTI_LOCUS);
        return;
    }
    const bool debug = debugFlags > 0;
    if (debug) {
        for (size_t i = 0; i < rf.softClipInfo.size(); ++i)
            printGroups("trailing", contig, region.start + (Locus)i, rf.softClipInfo[i].trailing);
        for (const LocusFeatureSet& s : rf.multi) printLocus("Features at ", contig, s, nullptr);
        for (const LocusFeatureSet& s : rf.single) printLocus("Features at ", contig, s, nullptr);
    }
    ScaffoldMap scaffolds;
    collectScaffolds(region.start, region.end, clips, p.minBaseQuality, rf.multi, rf.softClipInfo, scaffolds,
                     p.minScaffoldSupport, p.extendSoftClips, p.minClipLength, p.minMappingQuality);
    if (debug)
        for (const auto& [scaffold, support] : scaffolds)
            fprintf(stderr, "%s(%d)\n", scaffoldKey(scaffold, rf.multi).c_str(), support);
    // A locus may offer at most two alternatives; the first one with three or more settles the
    // outcome before scaffolds are compared.
    for (const LocusFeatureSet& s : rf.multi)
        if (s.features.size() >= 3) {
            if (debug) fprintf(stderr, "NOT PASS TEST : feature size > 2 at %s:%u\n", contig, (unsigned)s.pos);
            tally(FeatureGraphCheckCounts::TOO_MANY_FEATURES);
            failures.push_back(region);
            return;
        }
    for (auto a = scaffolds.begin(); a != scaffolds.end(); ++a)
        for (auto b = std::next(a); b != scaffolds.end(); ++b) {
            bool agree = false, disagree = false;
            // Agreeing at one locus and differing at another is the conflict: {0, 0} and {0, 1}
            // fail, while {0, 0} and {1, 1} only differ and {0, -1} and {0, 1} only agree.
            for (size_t i = 0; i < a->first.size(); ++i)
                if (a->first[i] >= 0 && b->first[i] >= 0) (a->first[i] == b->first[i] ? agree : disagree) = true;
            if (agree && disagree) {
                if (debug)
                    fprintf(stderr, "NOT PASS TEST : scaffolds conflict ( %s ) vs ( %s )\n",
                            scaffoldKey(a->first, rf.multi).c_str(), scaffoldKey(b->first, rf.multi).c_str());
                tally(FeatureGraphCheckCounts::CONFLICTING_SCAFFOLDS);
                failures.push_back(region);
                return;
            }
        }
    if (debug) fprintf(stderr, "PASS TEST\n");
    tally(FeatureGraphCheckCounts::PASSED);
}

// Writes one tab-separated line per collected locus, unfiltered: name, contig, position, reference
// base, depth, then text:count for each feature, with - for an empty text.
std::string dumpLocusFeatures(const std::string& name, const Haplotype& ref, const std::vector<ReadClip>& clips,
                              const FeatureGraphParams& params) {
    RegionFeatures rf(&ref, clips, params, false);
    std::string out;
    char buf[128];
    for (const LocusFeatureSet& s : rf.sets) {
        // Positions are printed one higher than they are held, so locus 100 appears as 101.
        snprintf(buf, sizeof buf, "\t%s\t%u\t%c\t%d", rf.region.contig ? rf.region.contig : "",
                 (unsigned)s.pos + 1, s.refBase, s.depth);
        out += name;
        out += buf;
        for (const LocusFeature& f : s.features) {
            out += '\t';
            out += f.text.empty() ? "-" : f.text;
            out += ':';
            out += std::to_string(f.count);
        }
        out += '\n';
    }
    return out;
}
