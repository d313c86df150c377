// Genotyper: the pileup germline caller. SNPs come from per-position genotype sums of tabulated base
// likelihoods (overlapping mates of a diploid sample counted once, as one joint observation); indels come from
// candidates seen in the reads' CIGARs, genotyped with the constant-gap pair-HMM on short haplotype stretches;
// with --given, only the given sites are called, with the given alleles. Records go through the
// variant-calling base (VariantCallAlgo), which owns the output, header, annotations and the merge of pieces.
//
// Ownership: the algo owns the parameter record, the pair-HMM and the likelihood table; engines point at them
// and own their accumulators, candidate maps and scratch.
// Threading: the pair-HMM is built in the constructor and the table in init, before any walker starts; both are
// only read by the walkers' engines.
// Errors: option errors are InvalidArgument "Genotyper: <message>[ <value>]"; allocation failures bad_alloc.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/Allele.h"

class PairHMM;
class Read;
class thread_coop;

class Genotyper : public VariantCallAlgo {
public:
    class Engine;

    struct Param {
        int var_type = 1;         // bit 0 SNP, bit 1 INDEL
        int min_base_qual = 17;   // also the least mapping quality of the reads used for indels
        int cap_base_qual = 1;    // lower each base quality to the read's mapping quality
        int ploidy = 2;
        std::string phmm_param;
        int read_flag_mask = (0x37 << 16) | 0x704;
        int fixed_flag_bits = (0x36 << 16) | 0x204;
        PairHMM* hmm = nullptr;   // owned
    };

    // Log10 likelihoods of observed bases under every genotype of the four bases A, C, G, T, by base quality;
    // for diploids also of the two bases that overlapping mates show at one position.
    class BaseLikelihoodTable {
    public:
        static constexpr int kSingleEntries = 1024;
        static constexpr int kPairEntries = 1 << 20;

        BaseLikelihoodTable() = default;
        ~BaseLikelihoodTable();
        BaseLikelihoodTable(const BaseLikelihoodTable&) = delete;
        BaseLikelihoodTable& operator=(const BaseLikelihoodTable&) = delete;

        // Builds the table; with a pool of two threads or more the mate-pair entries are built by its tasks
        // (the values do not depend on the split).
        void init(const Param& param, thread_coop* pool = nullptr);
        // Genotype values of observed base code b (0-3) at quality q (0-255).
        const double* single(int q, int b) const { return entries[(size_t)(q * 4 + b)]; }
        // Joint values of two mates' bases (diploid tables only; null otherwise).
        const double* pair(int q1, int q2, int b1, int b2) const {
            return entries[kSingleEntries + (((size_t)(q1 * 256 + q2) * 4 + b1) * 4 + b2)];
        }
        // Number of genotypes of the four bases at the table's ploidy.
        int genotypes() const { return numGenotypes; }

        int ploidy = 0;
        int stride = 0;
        int min_base_qual = 0;
        int cap_base_qual = 0;
        double* storage = nullptr;
        std::vector<const double*> entries;
        int numGenotypes = 0;
    };

    // Codes of the bases: A 0, C 1, G 2, T 3, anything else 4.
    static int baseCode(char c);
    static const char* codeAllele(int code);  // "A", "C", "G" or "T"

    struct SiteCounts {
        int depth;      // aligned bases over the position (insertions anchored there while discovering)
        int deletions;  // reads with a deletion over it (deletions anchored there while discovering)
    };

    struct Candidate {
        Allele ref;
        Allele alt;  // flags: the smallest int for candidates found in reads (alleles start one base later)
    };
    using CandidateMap = std::map<uint32_t, std::vector<Candidate>>;

    Genotyper(const AlgoContext& ctx, int argc, char** argv);
    ~Genotyper() override;

    // The base's init, then the likelihood table of a calling run, built by the run's task pool.
    void init() override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    Param param;
    BaseLikelihoodTable table;

private:
    void parseOptions(int argc, char** argv);
    void prepareCalling();

    std::vector<std::string> annotationList;
    std::vector<std::string> sampleList;
    std::string givenPath;
    bool mergeMode = false;
};

class Genotyper::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, Genotyper& algo);
    ~Engine() override;

    void exec(Locus first, Locus second) override;

    void resetWindow(uint32_t n);
    void accumulateReads(const std::list<Read*>& reads, Locus start, Locus end);
    void accumulateMatePairs(const std::list<Read*>& pairs, Locus start, Locus end);
    // Sums of output sample s at step offset i, and the counts at step offset i.
    double* sums(size_t s, uint32_t i) { return buffer + ((size_t)s * capacity + i) * (size_t)table->stride; }
    SiteCounts& counts(uint32_t i) { return siteCounts[i]; }

    void callSnp(Locus h, Locus start, Locus end, const std::list<Read*>& reads);
    void findIndelCandidates(const std::list<Read*>& reads, Locus a, Locus b);
    void callIndel(Locus p, Locus start, Locus end, const std::list<Read*>& reads);
    bool loadGivenAlleles(Locus& start, Locus& end);

    CandidateMap indels;
    CandidateMap givenSnps;
    CandidateMap givenRefOnly;

private:
    int columnOf(const Read* r) const;
    const char* refAt(Locus p) const { return refBases.data() + (p - refStart); }
    void addAlignedBases(const Read* r, const ReadBlock& blk, Locus stepStart, Locus from, Locus to, double* sampleSums);
    void writeBare(Locus h, const Allele& ref, const std::vector<Allele>& alts, const std::list<Read*>& reads);
    // Completes and writes a site's record as annotate does, over the reference window of the block of the
    // contig that holds the site (see Genotyper.cpp), so that the sequence annotations (GC, the repeat counts)
    // do not follow the piece and step layout.
    void annotateSite(Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                      const std::vector<GenotypeLikelihoods>& gls, const std::list<Read*>* pileup, double qual,
                      const std::vector<ReadClip>* reads, const double* readLikelihoods);

    const Param* param;
    const PairHMM* hmm;
    const BaseLikelihoodTable* table;
    GenotypeIndex scratch;
    uint32_t capacity = 0;
    double* buffer = nullptr;
    SiteCounts* siteCounts = nullptr;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<char> hapBases;
    std::vector<double> matrix;
    std::vector<ReadClip> siteReads;
    std::vector<Allele> haps;
    std::vector<char> givenText;  // the given alleles' bases of the step
    std::vector<char> blockBases;  // the reference window of the last site's block, when not the step's
    Locus blockStart = 0;
    const char* blockContig = nullptr;
};
