// EditCounterByAllele: a per-allele read counter for gene-editing experiments. For every reference position at
// which a read of the selected samples shows a substitution, an insertion, a deletion or an unexplained soft
// clip it writes one VCF record whose FORMAT fields give, per sample and allele, the number of distinct read
// names that carry the allele (AD, REF first), their sum (DP) and short hashes of the names (ReadHash). No
// genotype is called (GT "./.").
//
// The VariantCallAlgo base supplies the header, the annotators, the per-piece temporary VCFs and their merge.
// Each locus is written by the one step whose range holds it, so records come out sorted and once each.
// Ownership: as VariantCallAlgo. Threading: one engine per walker with its own per-step tables; the shared
// annotator keeps no state. Errors: option and set-up errors are InvalidArgument with the algo name first.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/VariantCallAlgo.h"

class Read;

// Five characters standing for a read name: h := h * 131 + c over its bytes as signed 8-bit values (64-bit
// wrapping), then alphabet[(h >> 6k) & 63] for k = 0..4 in the base64 alphabet. Mates share their hash.
std::string readHash(const char* name);
// The 30 bits of the hash that readHash spells, and their five characters.
uint32_t readHashBits(const char* name);
std::string readHashText(uint32_t bits);

// The annotation context of an edit-counter record: the base context plus the step's read list (in `pileup`,
// row order) and the support matrix (rows: reads; columns: REF, then each ALT; 1.0 where the read shows it).
class EditAnnotationContext : public AnnotationContext {
public:
    const double* support = nullptr;
    int supportColumns = 0;
};

class Annotator;
class VariantContext;
// The FORMAT values of an edit-counter record: per sample, GT "./.", AD (distinct read hashes per allele, REF
// first), DP (their sum) and ReadHash (per ALT the hashes joined by "|", "." for none). A read that supports an
// ALT counts for it wherever it lies; any other read of a selected sample that covers the locus counts for REF.
void annotateEditReads(const Annotator& annotator, VariantContext& record, EditAnnotationContext& context);

class EditCounterByAllele : public VariantCallAlgo {
public:
    class Engine;
    struct Params {
        int minBaseQual = 6;
        int minMapQual = 10;
        int maxEventLen = 100;
        int minClipLen = 1;
        int readFlagMask = 0x360704;
        int fixedFlagBits = 0x360204;
    };

    EditCounterByAllele(const AlgoContext& ctx, int argc, char** argv);
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // Records do not depend on the piece length.
    uint32_t pieceLengthHint(uint64_t workBases) const override;

    Params param;
};

class EditCounterByAllele::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, EditCounterByAllele& algo);
    void init() override;
    void exec(Locus first, Locus second) override;

    // One allele seen at a locus; indels carry no anchor base. The NON_REF alternate is its one code byte.
    struct AlleleKey {
        const char* ref = nullptr;
        int refLen = 0;
        const char* alt = nullptr;
        int altLen = 0;
        int id = 0;
    };
    struct KeyLess {
        bool operator()(const AlleleKey& a, const AlleleKey& b) const;
    };

private:
    using LocusAlleles = std::map<AlleleKey, int, KeyLess>;
    void show(uint64_t read, uint32_t locus, const char* ref, int refLen, const char* alt, int altLen);
    void writeLocus(uint32_t locus, const LocusAlleles& alleles, const std::vector<std::pair<uint32_t, int>>& entries,
                    uint32_t readCount);

    const Params* param_;
    std::map<uint32_t, LocusAlleles> table_;
    std::unordered_map<uint64_t, int> readLocus_;  // read * span + (locus - step start) -> allele id; latest wins
    std::list<Read*> reads_;
    std::vector<Read*> readVec_;
    std::vector<Allele> alts_;
    std::vector<std::string> altTexts_;
    std::vector<GenotypeLikelihoods> genotypes_;
    std::vector<double> support_;
    int nextId_ = 0;
    uint32_t stepStart_ = 0;
    uint32_t span_ = 0;
};
