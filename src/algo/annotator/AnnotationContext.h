// AnnotationContext: everything known about one called site, handed to the annotators.
//
// The site-annotation step of a variant caller fills a context on the stack, then calls writeSite (fixed
// columns), writeGenotypes (per-sample GT, PL, GQ, AD, DP; leaves the calls and the GQ statistics in the
// context), writeId (ID and DB from known sites) and every selected annotator, in that order.
//
// Read likelihood rows (readLikelihoods): one row per element of `reads`, REF first, one log10 value per ALT.
// A row whose first value is NaN has no likelihoods: with the sign bit set the read was kept out of
// genotyping (still counted in depth and mapping quality), with the sign bit clear it is ignored. Test the
// sign with std::signbit.
//
// Ownership: every pointer is borrowed from the caller; only `genotypes` and the work lists are owned. A caller
// may keep one context for many sites (setting every field again for each): the lists then keep their room and
// a site allocates nothing once they have grown. Threading: a context belongs to one thread; the borrowed
// objects are only read. Errors: nothing fails on data.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "readdata/genome/Locus.h"
#include "readdata/variant/Allele.h"

class Read;
struct ReadClip;
class VariantContext;
class VCFHeader;

class AnnotationContext {
public:
    virtual ~AnnotationContext() = default;

    const char* contig = nullptr;
    Locus pos = 0;
    const Allele* ref = nullptr;
    const std::vector<Allele>* alts = nullptr;  // length 0: a dropped ALT
    double qual = 0;                            // NaN: missing
    const std::vector<GenotypeLikelihoods>* likelihoods = nullptr;  // per output sample
    const std::list<Read*>* pileup = nullptr;
    const std::vector<ReadClip>* reads = nullptr;
    const double* readLikelihoods = nullptr;
    // The candidate haplotype each element of `reads` was realigned to (-1: none); null when the caller did
    // not realign reads to haplotypes.
    const std::vector<int>* readHaplotypes = nullptr;
    const AlleleCountResult* alleleCounts = nullptr;
    Locus refStart = 0;
    Locus refEnd = 0;
    const std::vector<char>* refBases = nullptr;
    const std::vector<std::string>* samples = nullptr;
    const std::vector<int>* sampleIds = nullptr;
    const std::vector<int>* sampleIndex = nullptr;
    int alleleTypes = 0;
    std::vector<std::vector<int>> genotypes;  // per sample: copies per allele; empty for a no-call
    double gqMean = 0;
    double gqStdDev = 0;
    const VCFHeader* header = nullptr;

    // Work lists of one annotate() call (and of writeGenotypes before the annotators): a call sizes and fills
    // what it uses, finding whatever an earlier call left. Nothing in them outlives the call.
    std::vector<int> intWork[4];
    std::vector<long> longWork[1];
    std::vector<double> realWork[3];
    GenotypeIndex genotypeWork;

    int numAlleles() const { return 1 + (alts ? (int)alts->size() : 0); }
    // Allele i (0 = REF).
    const Allele& allele(int i) const { return i == 0 ? *ref : (*alts)[i - 1]; }
    bool dropped(int i) const { return i > 0 && (*alts)[i - 1].length == 0; }
    // The likelihood row of element k of `reads`.
    const double* readRow(size_t k) const { return readLikelihoods + k * (size_t)numAlleles(); }

    void writeSite(VariantContext& record) const;
    void writeGenotypes(VariantContext& record);
    // known: the known-site records overlapping the site, in position order; null entries are skipped.
    template <class Event>
    void writeId(VariantContext& record, const std::vector<const Event*>& known) const;
    void writeIdTexts(VariantContext& record, const std::vector<const char*>& ids,
                      const std::vector<Locus>& positions, const std::vector<const char*>& refTexts,
                      const std::vector<const char*>& altTexts) const;
};

// The sample number of a read: its read group's sample, -1 without one.
int readSampleNumber(const Read* read);

// Narrows [start, end) to the read's alignment and, for a short facing pair, to the sequenced fragment.
void clipToFragment(const Read* read, Locus& start, Locus& end);

// The read offset of the base aligned at pos by a match block inside [wstart, wend); false when none (a
// deletion or skip at pos, or pos outside the window).
bool readOffsetAt(const Read* read, Locus pos, Locus wstart, Locus wend, int& offset);

// The best allele of a likelihood row over the alleles for which use(i) holds (a later allele replaces the best
// only when strictly greater) and its margin over the largest of the others (equal values count; +inf with a
// single candidate). -1 when no allele qualifies.
template <class Use>
int bestAllele(const double* row, int n, Use use, double& margin) {
    int best = -1;
    double bv = 0, second = -1.0 / 0.0;
    for (int i = 0; i < n; ++i) {
        if (!use(i)) continue;
        if (best < 0) {
            best = i;
            bv = row[i];
        } else if (row[i] > bv) {
            second = bv;
            best = i;
            bv = row[i];
        } else if (row[i] > second) {
            second = row[i];
        }
    }
    margin = best < 0 ? 0 : bv - second;
    return best;
}

template <class Event>
void AnnotationContext::writeId(VariantContext& record, const std::vector<const Event*>& known) const {
    std::vector<const char*> ids, refs, altTexts;
    std::vector<Locus> positions;
    for (const Event* e : known) {
        if (!e) continue;
        ids.push_back(e->column(Event::ID));
        refs.push_back(e->column(Event::REF));
        altTexts.push_back(e->column(Event::ALT));
        positions.push_back((Locus)e->pos);
    }
    writeIdTexts(record, ids, positions, refs, altTexts);
}
