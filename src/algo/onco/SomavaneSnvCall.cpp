// Somavane's small-variant genotyping of a region: the per-locus allele likelihoods against the locus's longest
// REF, the read classes, the tumor/normal model, the records with their values, QUAL and FILTER rules, the
// region's event distances, p-values and synthetic rules, and the phasing.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <unordered_map>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/ExactTests.h"
#include "algo/onco/ContaminationDownsample.h"
#include "algo/onco/SomaticPower.h"
#include "algo/onco/SomavaneSnv.h"
#include "algo/vcall/HaplotyperSite.h"
#include "algo/vcall/PairHMM.h"
#include "base/thread_coop.h"
#include "base/Exception.h"
#include "base/Stats.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VariantContext.h"

namespace somavane_snv {

// ---- region values ------------------------------------------------------------------------------------------

bool calcAreaInfo(size_t haplotypes, const std::vector<double>& lik, const std::vector<int>& status,
                  const std::vector<char>& tumor, bool useTumor, bool useNormal, AreaInfo& info) {
    // Adds to info.tot_read_cnt in place, so the caller must pass a fresh AreaInfo. With no
    // haplotypes, or with each chosen read excluded, the total stays 0 and the method returns
    // false without setting valid. genotypeRegion relies on that flag before it divides by the
    // total.
    const size_t n = haplotypes;
    std::vector<int> counts(n, 0);
    int well = 0;
    for (size_t j = 0; j < status.size() && n > 0; ++j) {
        if (!(tumor[j] ? useTumor : useNormal)) continue;
        const double* row = lik.data() + j * n;
        // A NaN in a row's first cell marks a clip that prefilterClips excluded, so it counts
        // neither as a well-modelled read nor as a poor one. Reads that fail CLIP_PASS_MODEL just
        // below do enter the total and become the poor reads.
        if (std::isnan(row[0])) continue;
        ++info.tot_read_cnt;
        if (!(status[j] & CLIP_PASS_MODEL)) continue;
        ++well;
        int best = -1;
        double bestL = -INFINITY;
        // A haplotype must beat the current best by more than 1e-6, so near-ties go to the lowest
        // index. A row holding nothing but minus infinity leaves best at -1 and raises the error
        // below.
        for (size_t h = 0; h < n; ++h)
            if (row[h] - 1e-6 > bestL) {
                best = (int)h;
                bestL = row[h];
            }
        if (best < 0) throw RuntimeError("ih >=0");
        ++counts[(size_t)best];
    }
    const int tot = info.tot_read_cnt;
    if (tot == 0) return false;
    info.poor_read_cnt = tot - well;
    info.hap_cnt = (int)n;
    // Shannon entropy in natural logs over the haplotypes' read shares, where each poor read
    // counts as a class of its own. With 4 reads, 2 on one haplotype, 1 on another and 1 poor, the
    // terms are 0.5*ln 2 + 0.25*ln 4 + 0.25*ln 4, about 1.04.
    double e = 0;
    for (int c : counts)
        if (c > 0) e -= (double)c / tot * std::log((double)c / tot);
    if (info.poor_read_cnt > 0) e -= info.poor_read_cnt * (1.0 / tot) * std::log(1.0 / tot);
    info.entropy = e;
    // With one or two haplotypes each well-modelled read fits a diploid explanation. With more,
    // the two best supported haplotypes are taken: counts 5, 1, 3 give 8.
    if (n < 3) {
        info.diploid_read_cnt = tot - info.poor_read_cnt;
    } else {
        std::vector<int> sorted = counts;
        std::sort(sorted.begin(), sorted.end());
        info.diploid_read_cnt = sorted[n - 1] + sorted[n - 2];
    }
    info.valid = true;
    return true;
}

// Turns the margins above the LOD thresholds into a phred value. Without a normal, a margin of 3
// gives pt = 0.001, p = 0.001/1.001 and a QUAL near 30; a margin of 0 gives p = 0.5 and about 3.
// With a normal the two error odds add up, so margins 3 and 2 give p = 0.011/1.011 and about 19.6:
// the weaker margin dominates.
double callQual(double tlodMargin, bool haveNormal, double nlodMargin) {
    const double pt = std::pow(10.0, -tlodMargin);
    double p;
    if (!haveNormal) {
        // A very negative margin overflows pt to infinity, and infinity over infinity would be
        // NaN. Such a call gets p = 1 and so a QUAL of 0.
        p = std::isinf(pt) ? 1.0 : pt / (1 + pt);
    } else {
        const double pn = std::pow(10.0, -nlodMargin);
        p = std::isinf(pt) || std::isinf(pn) ? 1.0 : (pt + pn) / (pt + 1 + pn);
    }
    // For a very large margin the power underflows to 0 and the logarithm would be infinite. Ten
    // times the tumor margin is the limit of the formula without a normal, and keeps QUAL finite.
    return p == 0 ? 10 * tlodMargin : -10 * std::log10(p);
}

// Expects positions in ascending order, which callRegion gets from walking its position map.
// Positions 100, 103, 110 give maxEd 10 and minEd 3, 3, 7. Two alleles at one position give a
// distance of 0, which synMode4Filter treats as no distance. With fewer than two positions the
// values stay 0.
void eventDistances(const std::vector<int>& pos, std::vector<int>& minEd, int& maxEd) {
    const size_t n = pos.size();
    minEd.assign(n, 0);
    maxEd = 0;
    if (n < 2) return;
    maxEd = pos[1] - pos[0];
    for (size_t i = 2; i < n; ++i) {
        const int d = pos[i] - pos[0];
        if (d != 0 && d > maxEd) maxEd = d;
    }
    for (size_t i = 0; i < n; ++i) {
        const bool hasPrev = i > 0, hasNext = i + 1 < n;
        const int prev = hasPrev ? pos[i] - pos[i - 1] : 0, next = hasNext ? pos[i + 1] - pos[i] : 0;
        // The first event has no predecessor and takes the next distance; the last one has no
        // successor and takes the previous distance. Those in between take the smaller of the two.
        minEd[i] = !hasPrev || (hasNext && next < prev) ? next : prev;
    }
}

// Builds the row number for gSynThresholds: bit 0 for a length-changing allele, bit 1 for
// chromosome X. A substitution on chrX gives 2, a deletion on another contig gives 1. Equal-length
// changes of several bases fall in with the single-base ones, and a null contig counts as not X.
int synGroup(const char* contig, int refLength, int altLength) {
    const bool x = contig && (!strcmp(contig, "X") || !strcmp(contig, "x") || !strcmp(contig, "chrX") ||
                              !strcmp(contig, "chrx"));
    return (refLength == altLength ? 0 : 1) + (x ? 2 : 0);
}

// Runs two Fisher tests on the same tumor and normal depths. The first derives its alternate
// counts from the allele fractions, so depth 50 at fraction 0.1 enters as 5; the second uses the
// ALTHC counts. The lowmq switch selects the values of the wider read class and leaves the tables'
// layout unchanged.
void callPValues(const SynValues& v, bool lowmq, double& pv, double& pv2) {
    const int td = lowmq ? v.tumorAfdpLowmq : v.tumorAfdp, nd = lowmq ? v.normalAfdpLowmq : v.normalAfdp;
    const double taf = lowmq ? v.tumorAfLowmq : v.tumorAf, naf = lowmq ? v.normalAfLowmq : v.normalAf;
    int t1[4] = {td, nd, (int)std::lround(td * taf), (int)std::lround(nd * naf)};
    pv = fisherExactTest(2000, t1, true);
    int t2[4] = {td, nd, lowmq ? v.tumorAlthcLowmq : v.tumorAlthc, lowmq ? v.normalAlthcLowmq : v.normalAlthc};
    pv2 = fisherExactTest(2000, t2, true);
}

// Returns 0 to drop the record, 1 to keep it, and 2 to let callRegion decide by the p-values.
// Evidence in the normal is tested before anything else, and given alleles are never dropped here.
// The tumor counts as weak when both read classes miss the LOD limit, or both miss the fraction
// limit; one class reaching a limit is enough to satisfy it.
int synDecision(const SynValues& v, bool haveNormal, bool givenMode, int synMode) {
    const bool weak = (v.tlod < 4 && v.tlodLowmq < 4) || (v.tumorAf < 0.04 && v.tumorAfLowmq < 0.04);
    const bool normalEvidence =
        haveNormal && (v.nlodf < 0.5 || v.nlodfLowmq < 0.5 || v.normalAlthc > 2 || v.normalAf > 0.05);
    if (normalEvidence) return !givenMode ? 0 : (synMode >= 3 ? 2 : 1);
    if (givenMode) return synMode > 2 && haveNormal ? 2 : 1;
    if (weak) return 0;
    if (synMode == 2 || !haveNormal) return 1;
    return 2;
}

// Returns the first rule that fires, so the order of the tests decides which name a record gets;
// null means no rule fired. T is one threshold row, chosen through synGroup, and must hold indexes
// 0 to 13. callRegion must have filled ecnt, minEd and, with a normal, pv and pv2 beforehand.
const char* synMode4Filter(const SynValues& v, bool haveNormal, const double* T) {
    if (T[0] > v.tlodLowmq || T[1] > v.tumorAfLowmq) return "t_lod_fstar";
    if (haveNormal) {
        if ((v.germlineAtRisk && T[3] > v.nlodfLowmq) || (!v.germlineAtRisk && T[2] > v.nlodfLowmq))
            return "germline_risk";
        if (v.pv > T[4] || v.pv2 > T[5]) return "germline_risk";
        // The depth is raised to at least 1, so a normal without reads is compared with T[7]
        // itself and not with a limit of zero.
        if (v.normalAltQualSum > T[6] &&
            (v.normalAlthcLowmq > std::max(v.normalAfdpLowmq, 1) * T[7] || v.normalAlthcLowmq > T[8]))
            return "alt_allele_in_normal";
    }
    // A minEd of 0 is excluded: it is what a lone event or two alleles at one position produce,
    // neither of which is a cluster.
    if (v.ecnt > T[9] && T[10] > v.minEd && v.minEd != 0) return "clustered_events";
    if (v.ecnt >= T[11]) return "homologous_mapping_event";
    if (haveNormal && v.ecnt > T[12] && v.normalAlthcLowmq > T[13]) return "multi_event_alt_allele_in_normal";
    return nullptr;
}

// Resolves read pairs so that at most one mate keeps CLIP_ALLELE_PASS_OVERLAP where both span the
// locus. The work is done in mates itself, whose links are altered on the way and restored at the
// end, so the same vector can be passed in for the next locus.
void removeOverlap(int alleles, const std::vector<double>& lik, const std::vector<char>& tumor,
                   const std::vector<char>& spansLocus, std::vector<int>& mates, std::vector<int>& status) {
    const size_t R = status.size(), A = (size_t)alleles;
    // Leaves just the backward link of each pair. For clips 2 and 5, mates[2] becomes -1 and
    // mates[5] stays 2, so the pair is settled once, when the loop reaches 5. It also resets the
    // self links that an earlier call left on unpaired clips.
    for (size_t i = 0; i < R; ++i)
        if (mates[i] >= (int)i) mates[i] = -1;
    for (size_t i = 0; i < R; ++i) {
        if (!(status[i] & CLIP_PASS_DOWNSAMPLE)) continue;
        const double* li = lik.data() + i * A;
        if (std::isnan(li[0])) throw RuntimeError("!isnan(*t)");
        status[i] |= CLIP_ALLELE_PASS_OVERLAP;
        const int e = mates[i];
        // A clip with no earlier mate marks itself as seen by pointing at its own index. When its
        // later mate comes up, a value still at -1 therefore means that the earlier clip did not
        // survive downsampling, and the later one keeps its bit without a contest.
        if (e < 0) {
            mates[i] = (int)i;
            continue;
        }
        if (mates[(size_t)e] == -1) {
            mates[(size_t)e] = (int)i;
            continue;
        }
        if (!(status[(size_t)e] & CLIP_PASS_DOWNSAMPLE) || !spansLocus[i] || !spansLocus[(size_t)e]) continue;
        const double* le = lik.data() + (size_t)e * A;
        bool iLoses = false, eLoses = false;
        if (A == 1) {
            iLoses = le[0] > li[0];
        } else {
            // When the mates agree on the allele the more likely read stays, and on a tie the
            // later one. When they disagree in the tumor both are removed. When they disagree in
            // the normal the earlier read stays if its best allele is not the reference, otherwise
            // the later one does, so a sign of the alternate in the normal is not lost.
            const int bi = bestTwoAlleles(li, alleles, 2e-6).first, be = bestTwoAlleles(le, alleles, 2e-6).first;
            if (bi == be) {
                iLoses = le[bi] > li[bi];
                eLoses = !iLoses;
            } else if (tumor[i]) {
                iLoses = eLoses = true;
            } else if (be != 0) {
                iLoses = true;
            } else {
                eLoses = true;
            }
        }
        if (iLoses) status[i] &= ~CLIP_ALLELE_PASS_OVERLAP;
        if (eLoses) status[(size_t)e] &= ~CLIP_ALLELE_PASS_OVERLAP;
    }
    // Writes the forward links again from the backward ones: mates[5] = 2 sets mates[2] = 5.
    // Unpaired clips that were seen keep pointing at themselves, which the first loop of the next
    // call undoes.
    for (size_t i = 0; i < R; ++i)
        if (mates[i] >= 0) mates[(size_t)mates[i]] = (int)i;
}

// Greedy choice of the haplotypes that explain the reads. Each read votes for every haplotype
// within 1e-6 of its best likelihood. Haplotypes with at least minSupport reads of their own are
// taken first, then the one with most uncovered reads, until none reaches minSupport. The caller
// passes flags zeroed, one per haplotype.
void selectHaplotypes(size_t reads, size_t haplotypes, const std::vector<double>& lik, std::vector<int>& flags,
                      int minSupport) {
    const size_t H = haplotypes;
    std::vector<std::vector<int>> readHaps(reads), hapReads(H);
    std::vector<int> support(H, 0), unique(H, 0);
    for (size_t r = 0; r < reads && H > 0; ++r) {
        const double* row = lik.data() + r * H;
        if (std::isnan(row[0])) continue;
        double e = row[0];
        for (size_t h = 1; h < H; ++h) e = std::max(e, row[h]);
        for (size_t h = 0; h < H; ++h)
            if (row[h] > e - 1e-6) {
                readHaps[r].push_back((int)h);
                hapReads[h].push_back((int)r);
                ++support[h];
            }
        if (readHaps[r].size() == 1) ++unique[(size_t)readHaps[r][0]];
    }
    std::vector<char> covered(reads, 0);
    // Taking a haplotype covers its reads, and a covered read no longer supports the haplotypes
    // still open. With minSupport 2, let h0 have two reads of its own and share a third with h1,
    // which has one more. Taking h0 lowers the support of h1 from 2 to 1, and h1 stays out.
    auto take = [&](size_t h) {
        flags[h] = 1;
        for (int r : hapReads[h]) {
            if (covered[(size_t)r]) continue;
            for (int g : readHaps[(size_t)r])
                if (!flags[(size_t)g]) --support[(size_t)g];
            covered[(size_t)r] = 1;
        }
    };
    for (size_t h = 0; h < H; ++h)
        if (unique[h] >= minSupport) take(h);
    for (;;) {
        // Each round flags one more haplotype or stops, so the loop ends after H rounds at the
        // latest. Equal support goes to the lower index.
        int best = -1;
        for (size_t h = 0; h < H; ++h)
            if (!flags[h] && (best < 0 || support[h] > support[(size_t)best])) best = (int)h;
        if (best < 0 || support[(size_t)best] < minSupport) break;
        take((size_t)best);
    }
}

// Records one call as a bit mask over the haplotypes plus a signed record number. The number is
// the current size of records, so the call's record must be appended before this runs. Alleles of
// length 0 count as not called; a germline-risk locus takes part just when it has a single called
// allele.
void TNPhaser::add(const std::vector<Allele>& alleles, const std::vector<std::vector<int>>& alleleHaplotypes,
                   bool germlineRisk) {
    int called = 0, first = -1;
    for (size_t k = 0; k < alleles.size(); ++k)
        if (alleles[k].length != 0) {
            ++called;
            if (first < 0) first = (int)k;
        }
    if (germlineRisk && called != 1) return;
    if (first < 0) return;
    // d is the first selected haplotype after index 0 and serves as the anchor of the mask's
    // polarity. If none is selected, d stays H, no list holds it, and the mask is not inverted.
    size_t d = H;
    for (size_t h = 1; h < H && d == H; ++h)
        if ((*selection)[h] != 0) d = h;
    const std::vector<int>& L = alleleHaplotypes[(size_t)first + 1];
    const bool carried = std::find(L.begin(), L.end(), (int)d) != L.end();
    // The mask is inverted when the anchor carries the allele, so an allele and its complement get
    // one mask. With 4 selected haplotypes, an allele on {1,3} contains the anchor 1 and yields
    // 1,0,1,0; an allele on {0,2} yields the same mask directly. The sign stored below keeps them
    // apart as opposite phases.
    std::vector<bool> mask(H, carried);
    for (int h : L)
        if ((size_t)h < H) mask[(size_t)h] = !carried;
    // Bits of unselected haplotypes are cleared, since a poorly supported haplotype would
    // otherwise make two masks differ and split a phase group.
    for (size_t h = 0; h < H; ++h)
        if ((*selection)[h] == 0) mask[h] = false;
    masks.push_back(std::move(mask));
    const int n = (int)records->size();
    // Record numbers start at 1 because the sign carries the polarity and 0 could not be negated.
    // Users take abs() - 1 to get back to the index.
    numbers.push_back(carried ? n : -n);
    germline.push_back(germlineRisk);
}

// Groups calls with equal masks, joins compatible germline-risk and other groups, and writes PID
// and PGT for one sample. It reads records by the numbers stored in add, so it must run before any
// record is removed or moved.
void TNPhaser::phase(const char* sample) {
    using Groups = std::map<std::vector<bool>, std::vector<int>>;
    const std::vector<bool> zero(H, false);
    Groups A, B;
    for (size_t i = 0; i < masks.size(); ++i) {
        // An empty mask means the allele separates none of the selected haplotypes from the
        // anchor, so it says nothing about phase.
        if (masks[i] == zero) continue;
        (germline[i] ? A : B)[masks[i]].push_back(numbers[i]);
    }
    Groups C = A;
    struct Candidate {
        const std::vector<bool>* a;
        const std::vector<bool>* g;
        int distance;
    };
    std::vector<Candidate> candidates;
    for (const auto& [g, gl] : B)
        for (const auto& [a, al] : A) {
            int distance = 0;
            bool aInG = true, gInA = true;
            for (size_t h = 0; h < g.size(); ++h) {
                distance += a[h] != g[h];
                if (a[h] && !g[h]) aInG = false;
                if (g[h] && !a[h]) gInA = false;
            }
            // Two groups are compatible when the haplotypes of one are a subset of the other's;
            // the distance counts the haplotypes on which they differ. Masks 0110 and 0100 qualify
            // at distance 1, masks 0110 and 0011 do not.
            if (aInG || gInA) candidates.push_back({&a, &g, distance});
        }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& x, const Candidate& y) { return x.distance < y.distance; });
    std::set<std::vector<bool>> usedA, usedB;
    // The closest pairs are joined first and each germline-risk group takes in at most one other
    // group. The reverse is not limited: one group of B may be added to several groups of C, which
    // is why a record can turn up twice when the formats are written.
    for (const Candidate& c : candidates) {
        if (usedA.count(*c.a)) continue;
        std::vector<int>& to = C[*c.a];
        const std::vector<int>& from = B[*c.g];
        to.insert(to.end(), from.begin(), from.end());
        usedA.insert(*c.a);
        usedB.insert(*c.g);
    }
    // Groups that joined nothing are kept as they are. Their mask cannot already be a key of C,
    // because an equal mask would have been a candidate at distance 0 and been joined.
    for (const auto& [g, gl] : B)
        if (!usedB.count(g)) C.emplace(g, gl);
    for (const auto& [mask, list] : C) {
        if (list.size() < 2) continue;
        const VariantContext& head = (*records)[(size_t)std::abs(list[0]) - 1];
        char buf[32];
        // The group's first record names the set, with its position counted from 1: a change of A
        // to T at pos 999 gives 1000_A_T. The string is built before the loop, and each record of
        // the group gets the same one.
        snprintf(buf, sizeof buf, "%u_", (unsigned)head.pos + 1);
        std::string id = buf;
        id.append(head.ref.bases, (size_t)head.ref.length);
        id += '_';
        if (!head.alts.empty() && head.alts[0].bases) id.append(head.alts[0].bases, (size_t)head.alts[0].length);
        const int headPos = head.pos;
        for (int v : list) {
            VariantContext& rec = (*records)[(size_t)std::abs(v) - 1];
            if (!rec.getFormat(sample, "PID").empty()) continue;  // a second group's values would repeat the key
            rec.setFormat(sample, "PID", "%s", id.c_str());
            // PGT is relative to the group's first record: the same sign means the same chromosome
            // copy, the opposite sign means the other copy.
            rec.setFormat(sample, "PGT", "%s", (v > 0) == (list[0] > 0) ? "0|1" : "1|0");
        }
        phasedSpan += (*records)[(size_t)std::abs(list.back()) - 1].pos - headPos;
    }
}

// ---- debug lines --------------------------------------------------------------------------------------

void printClipLine(FILE* out, const char* prefix, int index, const ReadClip& clip, bool normal) {
    // Clip coordinates are held from 0 and printed from 1. A negative index leaves out the R
    // number, for lines where the clip is listed by name alone.
    const Read* r = clip.read;
    if (index >= 0)
        fprintf(out, "%sR%d %s\t%u\t%d\t%s\t%c\n", prefix, index, r->name, clip.sloc + 1, clip.eoff - clip.soff,
                r->cigarString().c_str(), normal ? 'N' : 'T');
    else
        fprintf(out, "%s%s\t%u\t%d\t%s\t%c\n", prefix, r->name, clip.sloc + 1, clip.eoff - clip.soff,
                r->cigarString().c_str(), normal ? 'N' : 'T');
}

// ---- the engine ---------------------------------------------------------------------------------------------

NovoEngine::NovoEngine(const AlgoContext& c, TNhaplotyperNovo& a) : TNhaplotyper2::Engine(c, a), novoAlgo(a) {
    // The engine queries its own clones, so the setContig and load calls made while it walks a
    // shard are not made on the caches held by the algorithm object.
    if (a.dbsnpCache) dbsnpSet.reset(a.dbsnpCache->clone());
    for (const auto& k : a.cosmicCaches) cosmicSets.emplace_back(k->clone());
}

void NovoEngine::init() {
    TNhaplotyper2::Engine::init();
    if (dbsnpSet) dbsnpSet->setContig(ctx->shard.contig);
    for (auto& k : cosmicSets) k->setContig(ctx->shard.contig);
}

// True when some event starts exactly at pos, whatever its alleles. With load false the cache is
// read as it stands, so the caller depends on the position having been loaded already.
bool NovoEngine::siteAt(VCFCache& cache, Locus pos, bool load) {
    if (load) cache.load(pos, pos + 1);
    std::vector<const VCFCache::Event*> found;
    cache.getEvents(pos, pos + 1, found);
    for (const VCFCache::Event* ev : found)
        if ((Locus)ev->pos == pos) return true;
    return false;
}

// Looks for a record with the same start, REF and one of its ALTs, and returns its ID if wanted.
// An ID of "." comes back as an empty string, so the caller can tell a known site without a name
// from a named one. The early break relies on events coming in position order.
bool NovoEngine::knownSite(VCFCache& cache, Locus pos, const char* ref, int refLength, const char* alt,
                           int altLength, std::string* id) {
    cache.load(pos, pos + 1);
    std::vector<const VCFCache::Event*> found;
    cache.getEvents(pos, pos + 1, found);
    for (const VCFCache::Event* ev : found) {
        if ((Locus)ev->pos < pos) continue;
        if ((Locus)ev->pos > pos) break;
        const char* rt = ev->column(VCFCache::Event::REF);
        int rl = ev->columnLength(VCFCache::Event::REF);
        // A symbolic allele in angle brackets is replaced by its looked-up pointer and then
        // compared as one base. A null from the lookup makes the entry a mismatch.
        if (rl > 2 && rt[0] == '<' && rt[rl - 1] == '>') {
            rt = lookupSymbolicAllele(rt, rl);
            rl = 1;
        }
        if (!rt || rl != refLength || memcmp(rt, ref, (size_t)rl) != 0) continue;
        const char* at = ev->column(VCFCache::Event::ALT);
        const int al = ev->columnLength(VCFCache::Event::ALT);
        bool hit = false;
        // Walks the comma-separated ALT column in place. For "A,AT" the pieces are [0,1) and
        // [2,4); the next start, 5, is beyond the length 4 and ends the loop. The condition a <=
        // al lets an empty last piece be looked at too, and that cannot match an allele with
        // bases.
        for (int a = 0; a <= al && !hit;) {
            int b = a;
            while (b < al && at[b] != ',') ++b;
            const char* one = at + a;
            int len = b - a;
            if (len > 2 && one[0] == '<' && one[len - 1] == '>') {
                one = lookupSymbolicAllele(one, len);
                len = 1;
            }
            hit = one && len == altLength && memcmp(one, alt, (size_t)len) == 0;
            a = b + 1;
        }
        if (!hit) continue;
        if (id) {
            const std::string text(ev->column(VCFCache::Event::ID), (size_t)ev->columnLength(VCFCache::Event::ID));
            *id = text == "." ? "" : text;
        }
        return true;
    }
    return false;
}

// Brings the locus's alleles to one common REF, assigns haplotypes to them, and reduces the
// read-by-haplotype likelihoods to read-by-allele rows in locusLik. alleleHaps must come in with
// one empty list, for the reference; allele k of locusAlleles then has its list at k + 1. Returns
// whether some clip reaches the locus.
bool NovoEngine::alleleLikelihoods(Locus p, const std::vector<ReadClip>& clips, std::vector<VarMapEntry>& events, int dbg,
                                   const std::vector<double>& hapLik, size_t nHaps, const std::vector<int>& mates,
                                   std::vector<int>& status, std::vector<bool>& hapBits, char*& cursor,
                                   std::vector<std::vector<int>>& alleleHaps,
                                   std::vector<std::pair<std::string, int>>& keys, const Allele*& longestRef,
                                   int& longestRefLength) {
    const bool givenMode = given != nullptr;
    longestRefLength = 0;
    longestRef = nullptr;
    for (const VarMapEntry& e : events)
        if (e.ref.length > longestRefLength) {
            longestRef = &e.ref;
            longestRefLength = e.ref.length;
        }
    const int L = longestRefLength;
    locusAlleles.clear();
    alleleSource.clear();
    const char* refAt = (p >= refStart && p < refEnd) ? refBases.data() + (p - refStart) : nullptr;
    for (VarMapEntry& e : events) {
        if (e.alt.length == 0) continue;
        // An entry without a haplotype is a given allele, and its REF is pointed at the loaded
        // reference when it fits in. An entry with one marks that haplotype as carrying an event,
        // which keeps it out of the reference list below.
        if (e.hapIndex < 0) {
            if (refAt && p + (Locus)e.ref.length <= refEnd) e.ref.bases = refAt;
        } else {
            hapBits[(size_t)e.hapIndex] = true;
        }
        // Extends a shorter allele with the rest of the longest REF, so alleles of different REF
        // lengths can be compared as bytes. With longest REF CAT, a change of C to G becomes GAT.
        // The number of added bases, here 2, is stored in alt.flags, and callRegion takes them off
        // again for the record. callRegion sizes the buffer by this same condition, so change both
        // together.
        if (e.ref.length < L || e.alt.flags != 0) {
            char* out = cursor;
            const int n = e.alt.length, ext = L - e.ref.length;
            out[0] = e.alt.flags != 0 ? e.ref.bases[0] : e.alt.bases[0];
            if (n > 1) memcpy(out + 1, e.alt.bases + 1, (size_t)n - 1);
            if (ext > 0) memcpy(out + n, longestRef->bases + e.ref.length, (size_t)ext);
            e.alt.flags = (uint32_t)ext;
            e.alt.bases = out;
            e.alt.length = n + ext;
            cursor += e.alt.length;
        }
        int found = -1;
        for (size_t k = 0; k < locusAlleles.size() && found < 0; ++k)
            if (locusAlleles[k].length == e.alt.length &&
                memcmp(locusAlleles[k].bases, e.alt.bases, (size_t)e.alt.length) == 0)
                found = (int)k;
        // Equal bytes mean the same allele, so further haplotypes are added to its list. In given
        // mode a haplotype allele that matches no given one is left out. That works because
        // callRegion puts the given alleles in front, so they are listed before the haplotype
        // alleles arrive.
        if (found < 0) {
            if (givenMode && e.hapIndex >= 0) continue;
            locusAlleles.push_back(e.alt);
            alleleSource.push_back(&e);
            alleleHaps.push_back(e.hapIndex >= 0 ? std::vector<int>{e.hapIndex} : std::vector<int>());
        } else if (e.hapIndex >= 0) {
            alleleHaps[(size_t)found + 1].push_back(e.hapIndex);
        }
    }
    // Haplotypes without an event here support the reference. Each set bit is cleared as it is
    // read, so hapBits is all false again for the next locus.
    for (size_t h = 0; h < nHaps; ++h) {
        if (hapBits[h])
            hapBits[h] = false;
        else
            alleleHaps[0].push_back((int)h);
    }
    keys.emplace_back(longestRef ? std::string(longestRef->bases, (size_t)L) : std::string(), 0);
    for (size_t k = 0; k < locusAlleles.size(); ++k)
        keys.emplace_back(std::string(locusAlleles[k].bases, (size_t)locusAlleles[k].length), (int)k + 1);
    // The sort starts after the first entry to keep the reference at index 0. The number in each
    // pair still tells which allele the text belongs to after sorting.
    std::sort(keys.begin() + 1, keys.end());
    const bool trace = (dbg & 0x100) != 0;
    if (trace) {
        gQssDebug = gDepthDebug = gPositionDebug = true;
        fprintf(stderr, "Events at loc %d\n", (int)p + 1);
        fprintf(stderr, "[%s*", keys[0].first.c_str());
        for (const Allele& a : locusAlleles) fprintf(stderr, ", %.*s", a.length, a.bases);
        fputs("]\n", stderr);
        for (const std::vector<int>& list : alleleHaps) {
            for (size_t k = 0; k < list.size(); ++k) fprintf(stderr, k ? " %d" : "%d", list[k]);
            fputc('\n', stderr);
        }
    }
    const size_t R = clips.size(), A = locusAlleles.size() + 1;
    if (R == 0) {
        locusLik.clear();
        if (trace) {
            if (novoAlgo.novo.keep_overlap) fputs("combine read pair likelihoods per allele\n", stderr);
            fputs("org read likelihoods per allele\n", stderr);
        }
        return false;
    }
    bool any = false;
    for (size_t j = 0; j < R; ++j) {
        // Keeps just the two bits that hold for the whole region and drops those set at the
        // previous locus. Without this a read would carry its earlier downsampling and overlap
        // results along.
        status[j] &= CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL;
        const ReadClip& c = clips[j];
        const int64_t P = (int64_t)p;
        // Clipped bases count as if they were aligned, plus a margin of 2. At P = 1000 with L = 1,
        // a clip with 5 bases cut from its start still reaches the locus if it begins at 1007,
        // since 1007 < 1008. The sums are done in signed 64 bits.
        if ((int64_t)c.sloc < P + L + c.soff + 2 && P < (int64_t)c.eloc + (c.read->len - c.eoff) + 2) {
            status[j] |= CLIP_REACHES_LOCUS;
            any = true;
        }
    }
    locusLik.assign(R * A, 0.0);
    for (size_t j = 0; j < R; ++j) {
        double* row = locusLik.data() + j * A;
        const double* hrow = hapLik.data() + j * nHaps;
        // A read needs the low three status bits and a real likelihood to count. Any other read
        // gets a whole row of NaN, which later steps recognise by the first cell.
        const bool counts = (status[j] & 7) == 7 && !std::isnan(hrow[0]);
        for (size_t a = 0; a < A; ++a) {
            if (!counts) {
                row[a] = NAN;
                continue;
            }
            // An allele is as likely as its best haplotype. An allele without haplotypes, such as
            // a given one that assembly did not produce, stays at minus infinity.
            double best = -INFINITY;
            for (int h : alleleHaps[a]) best = std::max(best, hrow[h]);
            row[a] = best;
        }
    }
    if (novoAlgo.novo.keep_overlap) {
        if (trace) fputs("combine read pair likelihoods per allele\n", stderr);
        for (size_t j = 0; j < R; ++j) {
            const int n = mates[j];
            if (n < 0 || !clips[j].mate || (status[j] & 7) != 7) continue;
            // Handles each pair once, from the lower index, and just when both mates count.
            if ((size_t)n < j || (status[(size_t)n] & 7) != 7) continue;
            double* rj = locusLik.data() + j * A;
            double* rn = locusLik.data() + (size_t)n * A;
            if (trace) {
                fprintf(stderr, "R%d,%d %s\t%c\t%u,%u\n", (int)j, n, clips[j].read->name,
                        isTumor(clips[j].read) ? 'T' : 'N', (unsigned)clips[j].read->mapq,
                        (unsigned)clips[(size_t)n].read->mapq);
                for (size_t a = 0; a < A; ++a) fprintf(stderr, "\t%f,%f", rj[a], rn[a]);
                fputc('\n', stderr);
            }
            // Adding log-likelihoods treats the two mates as one observation: -2 and -3 leave -5
            // in both rows. The mate with the lower mapping quality, or the later one on a tie, is
            // then marked as merged so the two can be told apart.
            for (size_t a = 0; a < A; ++a) rj[a] = rn[a] = rj[a] + rn[a];
            const bool lowerJ = clips[j].read->mapq < clips[(size_t)n].read->mapq;
            status[lowerJ ? j : (size_t)n] |= CLIP_PAIR_MERGED;
        }
    }
    if (trace) {
        fputs("org read likelihoods per allele\n", stderr);
        for (int pass = 0; pass < 2; ++pass)
            for (size_t j = 0; j < R; ++j) {
                if ((status[j] & 7) != 7 || isTumor(clips[j].read) != (pass == 0)) continue;
                printClipLine(stderr, "", (int)j, clips[j], readSampleNumber(clips[j].read) == normalIndex);
                const double* row = locusLik.data() + j * A;
                for (size_t a = 0; a < A; ++a) fprintf(stderr, "\t%f", row[a]);
                fputc('\n', stderr);
            }
    }
    return any;
}

// ---- pair-HMM ------------------------------------------------------------------------------------------------

PairHmmPlan pairHmmPlan(size_t reads, size_t haplotypes, int chunk, bool havePool) {
    // Splits the reads into ranges of about chunk read-haplotype pairs. With chunk 1000, 48
    // haplotypes and 100 reads, 4800 pairs exceed the chunk, so per = (47 + 1000) / 48 = 21 and
    // the ranges are 0-21, 21-42, 42-63, 63-84 and 84-100. Without a pool, or for a small job, a
    // single range covers all reads.
    PairHmmPlan plan;
    const int32_t pairs = (int32_t)(uint32_t)((uint64_t)reads * haplotypes);
    plan.split = chunk > 0 && chunk < pairs && havePool;
    if (!plan.split) {
        plan.ranges.emplace_back(0u, (uint32_t)reads);
        return plan;
    }
    const size_t H = haplotypes;
    // The division rounds up, so a range holds at least one read even when there are more
    // haplotypes than chunk. A split needs more pairs than a positive chunk, so H is not 0 here.
    const size_t per = (H - 1 + (size_t)(unsigned)chunk) / H;
    for (size_t first = 0; first < reads; first += per)
        plan.ranges.emplace_back((uint32_t)first, (uint32_t)std::min(first + per, reads));
    return plan;
}

// Runs fn once per range and returns after every task has ended, even when one throws. The tasks
// hold a reference to fn, so leaving earlier would let them use a dead object.
void runPairHmmTasks(thread_coop& pool, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                     const std::function<void(uint32_t, uint32_t)>& fn) {
    std::vector<std::future<void>> tasks;
    tasks.reserve(ranges.size());
    try {
        // The init-captures copy the two bounds into the task; in C++17 a structured binding
        // cannot be captured by its plain name, and a reference would refer to a loop variable
        // that moves on.
        for (const auto& [first, last] : ranges) tasks.push_back(pool.submit([&fn, first = first, last = last] {
            fn(first, last);
        }));
    } catch (...) {
        for (auto& t : tasks) t.wait();  // the queued tasks still write into the caller's rows
        throw;
    }
    for (auto& t : tasks) {
        pool.run(0);
        t.wait();
    }
    // The results are collected after the waits, so a rethrow cannot leave a task running. The
    // first failure in range order is passed on and later ones are dropped.
    std::exception_ptr failure;
    for (auto& t : tasks) {
        try {
            t.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void printReadClip(FILE* out, int index, const Read* read, uint32_t clipStart, int startOffset, int endOffset,
                   const uint8_t* qualities, int normalIndex) {
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, readSampleNumber(read) == normalIndex ? 'N' : 'T', read->name,
            clipStart + 1, (int)read->mapq, (int)read->extFlag());
    if (endOffset > startOffset) fwrite(read->getBases() + startOffset, 1, (size_t)(endOffset - startOffset), out);
    if (qualities) {
        fputc('\t', out);
        for (int k = startOffset; k < endOffset; ++k) fputc(qualities[k] + 33, out);
    }
    fputc('\n', out);
}

// In syn modes 1 to 4 length alone decides, with a fixed limit of 30 bases; mapping quality is
// applied later, when callRegion sorts reads into two classes. In the other modes a tumor read
// must also have enough mapping quality and no bad-mate flag, while a normal read needs just the
// length.
bool keepsClip(const TNhaplotyperNovoParam& P, bool normal, int readBases, int mapq, uint8_t readStatus) {
    if (P.syn_mode >= 1 && P.syn_mode <= 4) return readBases >= 30;
    if (normal) return readBases >= P.min_clip_len;
    return readBases >= P.min_clip_len && mapq >= P.min_map_qual[2] && !(readStatus & READ_BADMATE);
}

// Gives each clip either the CLIP_PASS_BASE_FILTER bit or the excluded marker in its first cell,
// never both. The debug branch of pairhmm checks this pairing and throws when a row with the
// marker also has the bit.
void NovoEngine::prefilterClips(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                std::vector<int>& status, std::vector<double>& lik) {
    const size_t H = haplotypes.size();
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read* r = clips[i].read;
        if (keepsClip(novoAlgo.novo, readSampleNumber(r) == normalIndex, clips[i].eoff - clips[i].soff, r->mapq,
                      r->status))
            status[i] |= CLIP_PASS_BASE_FILTER;
        else if (H > 0)
            lik[i * H] = HaplotyperSite::excludedMarker();
    }
}

void NovoEngine::regionClipDebug(int level, const std::vector<ReadClip>& clips,
                                 const std::vector<const Haplotype*>& haps) {
    if (!(level & 0x20)) return;
    for (size_t i = 0; i < clips.size(); ++i)
        printReadClip(stderr, (int)i, clips[i].read, clips[i].sloc, clips[i].soff, clips[i].eoff,
                      clips[i].read->getQuals(), normalIndex);
}

void NovoEngine::regionModelDebug(int level, const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                                  const std::vector<const Haplotype*>& haps, const std::vector<int>& status,
                                  const std::vector<double>& lik) {
    if (!(level & 0x10)) return;
    auto cigarText = [](const Cigar& cigar) {
        std::string text;
        // A CIGAR element packs its length above the low four bits, which hold the operation: 1600
        // is 100 << 4 with operation 0 and prints as 100M.
        for (uint32_t op : cigar) text += std::to_string(op >> 4) + "MIDNSHP=XB"[op & 15];
        return text;
    };
    for (const Haplotype* h : haps) {
        fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, (unsigned long)h->length,
                cigarText(h->cigar).c_str());
        fwrite(h->bases, 1, h->length, stderr);
        fputc('\n', stderr);
    }
    const size_t n = clips.size(), m = n ? lik.size() / n : 0;
    // Prints tumor reads first and the others second. The lines show the realigned clip, which
    // must have the same index as the original, while the sample is taken from the original.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t j = 0; j < n; ++j) {
            if (!(status[j] & CLIP_PASS_MODEL) || (readSampleNumber(clips[j].read) == tumorIndex) != (pass == 0))
                continue;
            const ReadClip& c = realigned[j];
            fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", (int)j, c.read->name, c.sloc + 1, c.eoff - c.soff,
                    c.read->cigarString().c_str(), readSampleNumber(clips[j].read) == normalIndex ? 'N' : 'T');
            for (size_t a = 0; a < m; ++a) fprintf(stderr, "\t%f", lik[j * m + a]);
            fputc('\n', stderr);
        }
}

// Fills lik with one row of H values per clip. The filter runs before the likelihoods so that
// excluded rows already hold their marker when the chunks are computed.
void NovoEngine::pairhmm(const Interval& region, const std::vector<Allele>& haplotypes,
                         const std::vector<ReadClip>& clips, int dbg, std::vector<int>& status,
                         std::vector<double>& lik) {
    static TimerStats* timer = getTimer("pairhmm");
    const size_t R = clips.size(), H = haplotypes.size();
    status.resize(R, 0);
    lik.resize(R * H, 0.0);
    prefilterClips(haplotypes, clips, status, lik);
    if (dbg & 0x10) {
        fprintf(stderr, "reads after filtering:\n");
        for (size_t i = 0; i < R; ++i) {
            if (H > 0 && std::isnan(lik[i * H])) {
                if (status[i] & CLIP_PASS_BASE_FILTER)
                    throw RuntimeError("!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            printReadClip(stderr, (int)i, clips[i].read, clips[i].sloc, clips[i].soff, clips[i].eoff,
                          clips[i].read->getQuals(), normalIndex);
        }
    }
    const int32_t chunkDebug = (dbg & 8) ? -1 : 0;
    if (dbg & 8)
        fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", region.contig, region.start, region.end, (unsigned long)R,
                (unsigned long)H);
    const PairHMM* hmm = pairHmm;
    const PairHmmPlan plan = pairHmmPlan(R, H, phmm_chunk_size, ctx->coop != nullptr);
    if (!plan.split) {
        ScopedTimer scope(timer);
        calcLikelihoodChunk(hmm, clips, haplotypes, lik.data(), 0, (uint32_t)R, chunkDebug);
        return;
    }
    if (dbg & 8)
        fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", region.contig, region.start, region.end,
                (unsigned long)R, (unsigned long)H, (unsigned long)plan.ranges.size());
    double* rows = lik.data();  // sized above; not resized until every task has ended
    // The ranges do not overlap, so the tasks work on separate rows of the same array and need no
    // lock.
    runPairHmmTasks(*ctx->coop, plan.ranges, [&](uint32_t first, uint32_t last) {
        ScopedTimer scope(timer);
        calcLikelihoodChunk(hmm, clips, haplotypes, rows, first, last, chunkDebug);
    });
}

// Decides per sample which reads stay for the locus, first the normal and then the tumor. Without
// a contamination fraction each read that has the low three status bits gets CLIP_PASS_DOWNSAMPLE
// directly, so the later steps can test that one bit in either case.
void NovoEngine::contaminationDownsample(const std::vector<ReadClip>& clips,
                                         const std::vector<std::pair<std::string, int>>& keys, int dbg,
                                         std::vector<int>& status) {
    const TNhaplotyperNovoParam& P = novoAlgo.novo;
    const size_t nAllele = locusAlleles.size() + 1;
    const bool debugOn = (dbg & 0x100) != 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool tumorPass = pass == 1;
        const double fraction = tumorPass ? P.tumor_contamination_frac : P.normal_contamination_frac;
        auto inSample = [&](size_t i) { return isTumor(clips[i].read) == tumorPass; };
        if (fraction > 0) {
            ContaminationDownsample::run(clips, status, 7, inSample, fraction, P.contamination_downsample_mode,
                                         locusLik, nAllele, keys, debugOn ? stderr : nullptr,
                                         tumorPass ? owner->tumor_sample.c_str() : owner->normal_sample.c_str(),
                                         1e-6);
        } else {
            for (size_t i = 0; i < clips.size(); ++i)
                if ((status[i] & 7) == 7 && inSample(i)) status[i] |= CLIP_PASS_DOWNSAMPLE;
        }
    }
    if (debugOn) {
        fprintf(stderr, "read filtered by contamination downsample\n");
        for (size_t i = 0; i < clips.size(); ++i) {
            if ((status[i] & 7) != 7 || (status[i] & CLIP_PASS_DOWNSAMPLE)) continue;
            printClipLine(stderr, "", (int)i, clips[i], readSampleNumber(clips[i].read) == normalIndex);
        }
    }
}

// Working values of one record that are not output themselves. calls[i] belongs to records[i], so
// the two vectors must grow, move and shrink together.
struct NovoEngine::Call {
    SynValues v;
    std::set<std::string> filters;
};

Algo::Result* NovoEngine::done() {
    Algo::Result* r = TNhaplotyper2::Engine::done();
    if (novoAlgo.areaInfo) {
        std::lock_guard<std::mutex> lock(novoAlgo.areaMutex);
        // The text is filed under the shard's index and not appended, so the order in which shards
        // finish does not matter. The lock covers the container shared by the engines; the clear
        // below drops whatever the slot held before.
        novoAlgo.areaPieces[ctx->shard.index].swap(areaText);
    }
    areaText.clear();
    return r;
}

void NovoEngine::genotypeRegion(const Interval& region, const Haplotype& ref, const std::list<Read*>& reads,
                                const std::vector<ReadClip>& clips, const std::vector<Allele>& hapAlleles, int dbg,
                                const std::vector<double>& hapLik, const VarMap& candidates, const VarMap& givenMap,
                                std::vector<int>& status, int& phaseSets) {
    (void)ref;
    const size_t R = clips.size(), nHaps = hapAlleles.size();
    AreaInfo area, tumorArea, normalArea;
    std::vector<char> tumor(R);
    for (size_t i = 0; i < R; ++i) tumor[i] = isTumor(clips[i].read);
    if (novoAlgo.areaInfo) calcAreaInfo(nHaps, hapLik, status, tumor, true, true, area);
    if (novoAlgo.novo.ann_entropy) {
        calcAreaInfo(nHaps, hapLik, status, tumor, true, false, tumorArea);
        calcAreaInfo(nHaps, hapLik, status, tumor, false, true, normalArea);
    }
    // phaseSets is a running total over regions, so the value before the call is kept and the
    // region's line prints the difference.
    const int before = phaseSets;
    callRegion(region, reads, clips, hapAlleles, dbg, hapLik, candidates, givenMap, status, phaseSets, tumorArea,
               normalArea);
    // One line per region, from the piece that holds its start.
    if (novoAlgo.areaInfo && area.valid && region.start >= ctx->shard.start && region.start < ctx->shard.end) {
        char line[512];
        const int tot = area.tot_read_cnt;
        snprintf(line, sizeof line, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", region.contig,
                 (int)region.start + 1, (int)region.end, tot, area.diploid_read_cnt, area.poor_read_cnt,
                 (double)area.diploid_read_cnt / tot, (double)area.poor_read_cnt / tot, area.entropy, area.hap_cnt,
                 phaseSets - before);
        areaText += line;
    }
}

// Turns one region into written records: it merges the loci, computes likelihoods and models per
// locus, appends one record per passing allele, then phases, applies the synthetic rules, counts
// events, sets the last filters and writes. These last steps look at the region's records
// together, so nothing is written until the loci are done.
void NovoEngine::callRegion(const Interval& region, const std::list<Read*>& reads, const std::vector<ReadClip>& clips,
                            const std::vector<Allele>& hapAlleles, int dbg, const std::vector<double>& hapLik,
                            const VarMap& candidates, const VarMap& givenMap, std::vector<int>& status,
                            int& phaseSets, const AreaInfo& tumorArea, const AreaInfo& normalArea) {
    const TNhaplotyperNovoParam& P = novoAlgo.novo;
    const bool givenMode = given != nullptr;
    const size_t R = clips.size(), nHaps = hapAlleles.size();
    const bool haveNormal = normalIndex >= 0;
    const std::string& tumorName = owner->tumor_sample;
    const std::string normalName = owner->normal_sample.empty() ? "NORMAL" : owner->normal_sample;

    // The loci of the region: the haplotype events with the given alleles in front of them.
    VarMap loci;
    // The entries are copied because alleleLikelihoods rewrites their bases, lengths and flags.
    // Pointers in alleleSource refer to these copies.
    for (auto it = candidates.lower_bound(region.start); it != candidates.end() && it->first < region.end; ++it)
        loci[it->first] = it->second;
    for (auto it = givenMap.lower_bound(region.start); it != givenMap.end() && it->first < region.end; ++it) {
        std::vector<VarMapEntry>& v = loci[it->first];
        v.insert(v.begin(), it->second.begin(), it->second.end());
    }
    // Adds up the bytes alleleLikelihoods needs for extended alleles. A one-base allele with a
    // one-base REF at a locus whose longest REF is 3 takes 1 + 3 - 1 = 3. The buffer gets its full
    // size at once, since alleles point into it and growing it would leave them dangling.
    size_t padBytes = 0;
    for (const auto& [pos, v] : loci) {
        int m = 0;
        for (const VarMapEntry& e : v) m = std::max(m, e.ref.length);
        for (const VarMapEntry& e : v)
            if (e.alt.length != 0 && (e.ref.length < m || e.alt.flags != 0))
                padBytes += (size_t)(e.alt.length + m - e.ref.length);
    }
    std::vector<char> padded(padBytes + 1);
    char* cursor = padded.data();

    std::vector<VariantContext> records;
    std::vector<Call> calls;
    records.reserve(loci.size() * 2 + 1);
    std::vector<int> selected(nHaps, 0);
    selectHaplotypes(R, nHaps, hapLik, selected, P.prune_factor);
    std::unique_ptr<TNPhaser> phaser;
    if (P.phasing) phaser = std::make_unique<TNPhaser>(nHaps, &records, &selected);

    // Per read: sample, mapping quality, mate (the other clip of the read's name), locus span.
    const bool trace = (dbg & 0x100) != 0;
    LocusLikelihoods H;
    H.clips = &clips;
    H.tumorIndex = 0;
    H.normalIndex = haveNormal ? 1 : -1;
    H.sample.resize(R);
    H.mapq.resize(R);
    std::vector<int> mates(R, -1);
    {
        std::unordered_map<std::string, std::vector<size_t>> byName;
        for (size_t i = 0; i < R; ++i) {
            H.sample[i] = isTumor(clips[i].read) ? 0 : 1;
            H.mapq[i] = clips[i].read->mapq;
            byName[clips[i].read->name].push_back(i);
        }
        // Only a name with exactly two clips makes a pair; a single clip, or a name with three or
        // more, stays unpaired at -1.
        for (const auto& [name, v] : byName)
            if (v.size() == 2) {
                mates[v[0]] = (int)v[1];
                mates[v[1]] = (int)v[0];
            }
    }
    // An untouched copy for alleleLikelihoods. removeOverlap rewrites mates and can leave an
    // unpaired clip pointing at itself, which the pair merging should not see as a mate.
    const std::vector<int> pairMates = mates;
    std::vector<char> tumor(R);
    for (size_t i = 0; i < R; ++i) tumor[i] = H.sample[i] == 0;
    std::vector<bool> hapBits(nHaps, false);
    std::vector<std::vector<int>> alleleHaps;
    std::vector<std::pair<std::string, int>> keys;
    std::vector<char> spans(R);
    TNInfo hc, lq;
    std::vector<int> ch, cq;
    ModelParam mp;
    const bool synLowmq = P.syn_mode >= 1 && P.syn_mode <= 4;

    CallAnnotators annotation;
    annotation.annotators = annotators;
    annotation.contig = ctx->shard.contig;
    annotation.refStart = refStart;
    annotation.refEnd = refEnd;
    annotation.refBases = &refBases;
    annotation.samples = samples;
    annotation.sampleIds = sampleIds;
    annotation.sampleIndex = sampleIndex;
    annotation.alleleCounts = &alleleCounts;
    annotation.header = header;
    annotation.tumorIndex = tumorIndex;
    annotation.normalIndex = normalIndex;

    for (auto& [p, entries] : loci) {
        alleleHaps.assign(1, std::vector<int>());
        keys.clear();
        const Allele* longestRef = nullptr;
        int L = 0;
        const bool reached = alleleLikelihoods(p, clips, entries, dbg, hapLik, nHaps, pairMates, status, hapBits, cursor,
                                               alleleHaps, keys, longestRef, L);
        // A locus that no clip reaches yields nothing, except in given mode, where a record is
        // wanted for a given allele even without reads.
        if (!reached && !givenMode) continue;
        const int n = (int)locusAlleles.size();
        if (n == 0 || locusLik.size() != R * (size_t)(n + 1)) continue;
        contaminationDownsample(clips, keys, dbg, status);
        // Read classes.
        if (synLowmq) {
            // The lowmq class takes in each read that survived downsampling, and the stricter
            // class those that also reach min_map_qual[0]. With a limit of 20, a read of quality
            // 12 counts in the lowmq values alone. In these modes overlapping mates are not
            // removed.
            for (size_t i = 0; i < R; ++i)
                if (status[i] & CLIP_PASS_DOWNSAMPLE) {
                    status[i] |= CLIP_ALLELE_PASS_OVERLAP_LOWMQ;
                    if (clips[i].read->mapq >= P.min_map_qual[0]) status[i] |= CLIP_ALLELE_PASS_OVERLAP;
                }
        } else if (P.keep_overlap) {
            for (size_t i = 0; i < R; ++i)
                if (status[i] & CLIP_PASS_DOWNSAMPLE) status[i] |= CLIP_ALLELE_PASS_OVERLAP;
        } else {
            // The span is half-open over the clip's aligned part. removeOverlap needs both mates
            // to cover the locus before it lets them compete.
            for (size_t i = 0; i < R; ++i) spans[i] = clips[i].sloc <= p && p < clips[i].eloc;
            removeOverlap(n + 1, locusLik, tumor, spans, mates, status);
            if (trace)
                for (int pass = 0; pass < 2; ++pass) {
                    fputs(pass == 0 ? "tumor read filtered by overlapping reads\n"
                                    : "normal read filtered by overlapping reads\n",
                          stderr);
                    for (size_t i = 0; i < R; ++i)
                        if ((bool)tumor[i] == (pass == 0) && (status[i] & CLIP_PASS_DOWNSAMPLE) &&
                            !(status[i] & CLIP_ALLELE_PASS_OVERLAP))
                            printClipLine(stderr, "", (int)i, clips[i], !tumor[i]);
                }
        }
        H.alleles = n + 1;
        H.lik = locusLik;
        H.status = status;
        if (trace) fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
        calcTNInfo(H, CLIP_ALLELE_PASS_OVERLAP, hc, false, dbg, mp);
        if (trace) fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
        calcTNInfo(H, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, lq, false, dbg, mp);
        bool atRisk = false;
        // The lowest double stands for no threshold, so without a normal the value passed on
        // cannot reject a call.
        double normalThreshold = -std::numeric_limits<double>::max();
        if (haveNormal) {
            const bool inDbsnp = dbsnpSet && siteAt(*dbsnpSet, p);
            bool inCosmic = false;
            if (inDbsnp) {
                atRisk = true;
                // A site is at germline risk when it is in dbSNP and in none of the COSMIC sets;
                // it then has to meet min_dbsnp_normal_lod in place of min_normal_lod.
                for (auto& c : cosmicSets) atRisk = atRisk && !siteAt(*c, p);
                inCosmic = !atRisk;
            }
            if (trace)
                fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                        atRisk ? 't' : 'f');
            normalThreshold = atRisk ? (double)P.min_dbsnp_normal_lod : P.min_normal_lod;
            if (trace) fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", normalThreshold);
        }
        // Reads hc by reference, so the same test gives new answers after hc is recomputed for a
        // locus with several alleles. Given alleles pass regardless of their values.
        auto passes = [&](int k) {
            if (givenMode) return true;
            return hc.tlod(k) >= (double)P.min_init_tumor_lod && (!haveNormal || hc.nlod(k) >= P.min_init_normal_lod);
        };
        int numPass = 0, lastPass = 0;
        for (int k = 1; k <= n; ++k) {
            if (passes(k)) {
                ++numPass;
                lastPass = k - 1;
            } else {
                // Length 0 marks an allele as not called. The entry is not erased, because its
                // index is shared with alleleSource, alleleHaps and the columns of locusLik.
                locusAlleles[(size_t)k - 1].length = 0;
            }
        }
        if (trace) fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, lastPass);
        if (numPass == 0) continue;
        // With more than one passing allele both read classes are computed again with the
        // multi-allele switch on, and the alleles are counted anew. An allele dropped in the first
        // round is not counted again even if its new values pass.
        if (numPass > 1) {
            if (trace) fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP at triallelic sites:\n", stderr);
            calcTNInfo(H, CLIP_ALLELE_PASS_OVERLAP, hc, true, dbg, mp);
            if (trace) fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ at triallelic sites:\n", stderr);
            calcTNInfo(H, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, lq, true, dbg, mp);
            numPass = 0;
            lastPass = 0;
            for (int k = 1; k <= n; ++k) {
                if (passes(k) && locusAlleles[(size_t)k - 1].length > 0) {
                    ++numPass;
                    lastPass = k - 1;
                } else {
                    locusAlleles[(size_t)k - 1].length = 0;
                }
            }
            if (trace) fprintf(stderr, "Recalc at triallelic sites, numPass %d call_alt_idx %d\n", numPass, lastPass);
        }
        if (trace) {
            fputs("recover filtered reads\n", stderr);
            for (size_t i = 0; i < R; ++i)
                if ((status[i] & CLIP_REACHES_LOCUS) && !(status[i] & CLIP_PASS_BASE_FILTER))
                    printClipLine(stderr, "", -1, clips[i], !tumor[i]);
            fputs("annotation read likelihoods per allele\n", stderr);
            for (int pass = 0; pass < 2; ++pass)
                for (size_t i = 0; i < R; ++i) {
                    if ((bool)tumor[i] != (pass == 1) || !(status[i] & CLIP_ANNOTATE)) continue;
                    printClipLine(stderr, "", -1, clips[i], !tumor[i]);
                    const double* row = locusLik.data() + i * (size_t)(n + 1);
                    for (int a = 0; a <= n; ++a) fprintf(stderr, "\t%f", row[a]);
                    fputc('\n', stderr);
                }
        }
        // Taken from the second count, so a locus that falls back to a single allele after the
        // recomputation is not labelled triallelic.
        const bool triallelic = numPass > 1;
        for (int k = 1; k <= n; ++k) {
            if (!passes(k)) continue;
            if (trace) fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
            calcAltRefCnt(H, CLIP_ALLELE_PASS_OVERLAP, k - 1, ch, dbg, triallelic, mp);
            if (synLowmq && trace) fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
            if (synLowmq) calcAltRefCnt(H, CLIP_ALLELE_PASS_OVERLAP_LOWMQ, k - 1, cq, dbg, triallelic, mp);
            else cq.assign(9, 0);
            const size_t a = (size_t)k - 1;
            if (hc.altCounts[a] + hc.refCounts[a] == 0 && !givenMode) continue;
            const VarMapEntry& src = *alleleSource[a];
            // ext is the number of bases added by alleleLikelihoods. The record is written with
            // the event's own REF and the alternate without that tail: GAT with ext 2 goes out as
            // G against a one-base REF, not against the locus's longest one.
            const int ext = (int)src.alt.flags;
            const int refLen = src.ref.length;
            const char* refView = (p >= refStart && p + (Locus)refLen <= refEnd) ? refBases.data() + (p - refStart)
                                                                                 : src.ref.bases;
            records.emplace_back();
            calls.emplace_back();
            VariantContext& rec = records.back();
            Call& call = calls.back();
            SynValues& v = call.v;
            rec.clear();
            rec.contig = ctx->shard.contig;
            rec.pos = (int32_t)p;
            rec.end = (int32_t)(p + (Locus)refLen);
            rec.ref = Allele(refView, refLen, 1);
            rec.alts.push_back(Allele(src.alt.bases, src.alt.length - ext, 0));
            v.tlod = hc.tlod(k);
            const double nlod = hc.nlod(k);
            v.nlodf = hc.nlodf(k);
            v.tumorAf = hc.allelicFractions[a];
            // The depth behind AF is the informative read count, with the alternate and reference
            // counts as a substitute when that is 0. The same rule applies to the lowmq value
            // below.
            v.tumorAfdp = hc.informativeCount > 0 ? hc.informativeCount : hc.altCounts[a] + hc.refCounts[a];
            v.tumorAlthc = ch[0];
            v.germlineAtRisk = atRisk;
            if (P.ann_entropy) {
                rec.setFormat(tumorName, "HENTROPY", "%0.3f", tumorArea.entropy);
                if (haveNormal) rec.setFormat(normalName, "HENTROPY", "%0.3f", normalArea.entropy);
            }
            rec.setInfo("TLOD", "%.2f", v.tlod);
            rec.setInfo("NLOD", "%.2f", nlod);
            rec.setInfo("NLODF", "%.2f", v.nlodf);
            rec.setInfo("HCNT", "%d", (int)alleleHaps[(size_t)k].size());
            if (triallelic) rec.filters.insert("triallelic_site");
            rec.setFormat(tumorName, "GT", "%s", "0/1");
            rec.setFormat(tumorName, "AF", "%g", v.tumorAf);
            rec.setFormat(tumorName, "AFDP", "%d", v.tumorAfdp);
            // Slots of ch as used from here on: 0 and 6 give the tumor's ALTHC and DPHC; 2 and 7
            // give the alternate count and depth behind the normal's AF; 4 and 8 give its ALTHC
            // and DPHC. cq has the same layout for the lowmq class.
            rec.setFormat(tumorName, "ALTHC", "%d", ch[0]);
            rec.setFormat(tumorName, "DPHC", "%d", ch[6]);
            if (synLowmq) {
                v.tlodLowmq = lq.tlod(k);
                v.nlodfLowmq = lq.nlodf(k);
                v.tumorAfLowmq = lq.allelicFractions[a];
                v.tumorAfdpLowmq = lq.informativeCount > 0 ? lq.informativeCount : lq.altCounts[a] + lq.refCounts[a];
                v.tumorAlthcLowmq = cq[0];
                rec.setInfo("TLODLOWMQ", "%.2f", v.tlodLowmq);
                rec.setInfo("NLODLOWMQ", "%.2f", lq.nlod(k));
                rec.setInfo("NLODFLOWMQ", "%.2f", v.nlodfLowmq);
                rec.setFormat(tumorName, "AFLOWMQ", "%0.3f", v.tumorAfLowmq);
                rec.setFormat(tumorName, "AFDPLOWMQ", "%d", v.tumorAfdpLowmq);
                rec.setFormat(tumorName, "ALTHCLOWMQ", "%d", cq[0]);
                rec.setFormat(tumorName, "DPHCLOWMQ", "%d", cq[6]);
            }
            // Marks the reads offered to the annotators: those reaching the locus that either
            // failed the base filter or passed the model. A read that passed the filter but failed
            // the model is left out, so filtered reads are back in for annotation while poorly
            // modelled ones are not.
            for (size_t i = 0; i < R; ++i) {
                status[i] &= ~CLIP_ANNOTATE;
                if ((status[i] & CLIP_REACHES_LOCUS) &&
                    (!(status[i] & CLIP_PASS_BASE_FILTER) || (status[i] & CLIP_PASS_MODEL)))
                    status[i] |= CLIP_ANNOTATE;
            }
            if (haveNormal) {
                // A normal without depth gets a fraction of 0, not a division by zero.
                v.normalAf = ch[7] ? (double)ch[2] / ch[7] : 0.0;
                v.normalAfdp = ch[7];
                v.normalAlthc = ch[4];
                rec.setFormat(normalName, "GT", "%s", "0/0");
                rec.setFormat(normalName, "AF", "%g", v.normalAf);
                rec.setFormat(normalName, "AFDP", "%d", ch[7]);
                rec.setFormat(normalName, "ALTHC", "%d", ch[4]);
                rec.setFormat(normalName, "DPHC", "%d", ch[8]);
                if (synLowmq) {
                    v.normalAfLowmq = cq[7] ? (double)cq[2] / cq[7] : 0.0;
                    v.normalAfdpLowmq = cq[7];
                    v.normalAlthcLowmq = cq[4];
                    rec.setFormat(normalName, "AFLOWMQ", "%0.3f", v.normalAfLowmq);
                    rec.setFormat(normalName, "AFDPLOWMQ", "%d", cq[7]);
                    rec.setFormat(normalName, "ALTHCLOWMQ", "%d", cq[4]);
                    rec.setFormat(normalName, "DPHCLOWMQ", "%d", cq[8]);
                }
            }
            // The annotators: the locus's list keeps only this allele, the unmarked reads lose their values.
            CallAnnotation ann;
            annotateCall(annotation, p, rec.ref, reads, clips, locusLik, locusAlleles, status, k - 1,
                         longestRef ? *longestRef : Allele(), alleleSource, rec, ann);
            v.normalAltQualSum = ann.normalAltQualSum;
            const std::string& unit = ann.repeatUnit;
            const int refRepeats = ann.repeatCounts[0], altRepeats = ann.repeatCounts[1];
            CallValues cv;
            cv.tlod = v.tlod;
            cv.nlod = nlod;
            cv.tumorAf = v.tumorAf;
            cv.normalAf = v.normalAf;
            cv.normalAltCount = ch[2];
            cv.normalAltQualSum = v.normalAltQualSum;
            cv.haveNormal = haveNormal;
            // Queried with load false, so the panel caches are used as already loaded and are not
            // repositioned for each allele.
            for (VCFCache* c : ponCaches) cv.inPon = cv.inPon || siteAt(*c, p, false);
            if (!unit.empty())
                cv.strContraction = isStrContraction(unit, {std::to_string(refRepeats), std::to_string(altRepeats)});
            FilterParam fp;
            fp.min_tumor_lod = P.min_tumor_lod;
            fp.normal_lod = normalThreshold;
            fp.filter_t_alt_frac = P.filter_t_alt_frac;
            fp.max_normal_alt_cnt = P.max_normal_alt_cnt;
            fp.max_normal_alt_frac = P.max_normal_alt_frac;
            fp.max_normal_alt_qsum = P.max_normal_alt_qsum;
            fp.detect_pon = owner->param.detect_pon;
            fp.filter_str_contraction = P.filter_str_contraction != 0;
            callFilters(cv, fp, call.filters);
            if (dbsnpSet && longestRef) {
                std::string id;
                if (knownSite(*dbsnpSet, p, longestRef->bases, L, src.alt.bases, src.alt.length, &id)) {
                    rec.setInfoFlag("DB", true);
                    if (!id.empty()) rec.id = id;
                }
            }
            // QUAL measures the distance from the thresholds and not the raw LODs. normalThreshold
            // already depends on the germline risk of the site.
            rec.qual = callQual(v.tlod - (double)P.min_tumor_lod, haveNormal, nlod - normalThreshold);
            if (phaser) {
                // The phaser gets a list in which this allele is the one called, so each allele of
                // a locus is phased by itself. If its length was set to 0, the source's length is
                // put back, as add would otherwise skip it.
                std::vector<Allele> alone((size_t)n, Allele());
                alone[a] = locusAlleles[a];
                alone[a].length = locusAlleles[a].length > 0 ? locusAlleles[a].length : src.alt.length;
                phaser->add(alone, alleleHaps, call.filters.count("germline_risk") > 0);
            }
        }
    }
    // Must stay ahead of the compaction below: the phaser addresses records by their position in
    // the vector. Its total is a sum of distances in bases between a group's first and last listed
    // records, so phaseSets is not a number of sets.
    if (phaser) {
        if (!records.empty()) {
            if (owner->tumor_index != -1) phaser->phase(tumorName.c_str());
            if (owner->normal_index != -1) phaser->phase(normalName.c_str());
        }
        phaseSets += phaser->phasedSpan;
        phaser.reset();
    }
    if (P.syn_mode >= 2 && P.syn_mode <= 4) {
        size_t out = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            SynValues& v = calls[i].v;
            const int d = synDecision(v, haveNormal, givenMode, P.syn_mode);
            bool keep = d != 0;
            if (d == 2) {
                double a = 0, b = 0;
                // The p-values of the stricter class are stored in the call, where synMode4Filter
                // reads them; those of the lowmq class go to INFO alone. In mode 4 with a normal
                // each kept record comes through here, so pv and pv2 are set for that filter.
                callPValues(v, false, v.pv, v.pv2);
                callPValues(v, true, a, b);
                // Both p-values must be at most 0.2, so 0.1 with 0.3 drops the record. Given
                // alleles stay whatever the result.
                keep = (v.pv <= 0.2 && v.pv2 <= 0.2) || givenMode;
                if (keep) {
                    records[i].setInfo("PV", "%.2f", v.pv);
                    records[i].setInfo("PV2", "%.2f", v.pv2);
                    records[i].setInfo("PVLOWMQ", "%.2f", a);
                    records[i].setInfo("PVLOWMQ2", "%.2f", b);
                }
            }
            if (!keep) continue;
            // The ordinary filter names are discarded in these modes. A triallelic_site label
            // survives, because it was put into the record's filters and not into the call's.
            calls[i].filters.clear();
            // Closes the gaps left by dropped records in both vectors at once. The test avoids
            // moving an element onto itself.
            if (out != i) {
                records[out] = std::move(records[i]);
                calls[out] = std::move(calls[i]);
            }
            ++out;
        }
        records.resize(out);
        calls.resize(out);
    } else if (haveNormal) {
        // Outside those modes the p-values are annotations: they are written, but no record is
        // dropped because of them.
        for (size_t i = 0; i < records.size(); ++i) {
            SynValues& v = calls[i].v;
            callPValues(v, false, v.pv, v.pv2);
            records[i].setInfo("PV", "%.4f", v.pv);
            records[i].setInfo("PV2", "%.4f", v.pv2);
        }
    }
    if (records.empty()) return;
    {
        // Counted after the synthetic rules, so ECNT covers the surviving records. Records outside
        // the shard's bounds are still included, since they are skipped only when writing.
        std::vector<int> pos(records.size()), minEd;
        for (size_t i = 0; i < records.size(); ++i) pos[i] = records[i].pos;
        int maxEd = 0;
        eventDistances(pos, minEd, maxEd);
        for (size_t i = 0; i < records.size(); ++i) {
            records[i].setInfo("ECNT", "%d", (int)records.size());
            calls[i].v.ecnt = (int)records.size();
            // A single event has no neighbour, so the distances are written as missing and not as
            // 0.
            if (records.size() == 1) {
                records[i].setInfo("MIN_ED", "%s", ".");
                records[i].setInfo("MAX_ED", "%s", ".");
            } else {
                calls[i].v.minEd = minEd[i];
                records[i].setInfo("MIN_ED", "%d", minEd[i]);
                records[i].setInfo("MAX_ED", "%d", maxEd);
            }
        }
    }
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    for (size_t i = 0; i < records.size(); ++i) {
        VariantContext& rec = records[i];
        // Needs ecnt and minEd from the block above. At most one filter name is added, as the
        // function stops at its first match.
        if (P.syn_mode == 4) {
            const int g = synGroup(ctx->shard.contig, rec.ref.length, rec.alts[0].length);
            if (const char* f = synMode4Filter(calls[i].v, haveNormal, gSynThresholds[g])) calls[i].filters.insert(f);
        }
        for (const std::string& f : calls[i].filters) rec.filters.insert(f);
        // PASS is added after the call's filters have been merged in, so it does not appear next
        // to another filter.
        if (rec.filters.empty()) rec.filters.insert("PASS");
        // A region near a piece cut may be called by both pieces: each keeps the records inside its own bounds.
        if ((Locus)rec.pos < S || (Locus)rec.pos >= E) continue;
        record = rec;
        beforeSite();
        writeRecord(rec);
        afterSite(rec);
    }
    record.clear();
}

}  // namespace somavane_snv
