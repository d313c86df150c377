// Somavane's small-variant part (TNhaplotyperNovo) and the arithmetic of its somatic likelihood model.
//
// TNhaplotyperNovo is the local-assembly tumor/normal caller driven by Somavane: the activity pass over the tumor
// and normal pileups, active regions, haplotype assembly, the pair-HMM and the per-site genotyping with VCF
// records, phasing and the haplotype BAM are the local-assembly engine's (TNhaplotyper2); this class translates
// Somavane's parameter block into that engine's settings and writes the small-variant VCF that Somavane merges
// with the SV calls.
//
// The model functions (TNInfo, calcTNInfo, calcAltRefCnt, bestTwoAlleles) work on one locus: a read-by-allele
// matrix of log10 likelihoods (column 0 the reference) with each read's sample, mapping quality and status word.
//
// Ownership: Somavane owns the caller; the caller owns what its base owns. Threading: as TNhaplotyper2 (the
// model functions are pure and reentrant). Errors: option and set-up errors are InvalidArgument "<name>: ...".
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/SomavaneParams.h"
#include "algo/onco/TNhaplotyper2.h"

class AnnotatorBuilder;
class thread_coop;

namespace somavane_snv {

// The arguments of the local-assembly caller for Somavane's settings: argv[0] is the name, the last word the
// output VCF.
struct CallerArguments {
    std::vector<std::string> words;
    std::vector<char*> argv;
    CallerArguments() = default;
    CallerArguments(const std::string& name, const TNhaplotyperNovoParam& p, const TNhaplotyperNovoInputs& in,
                    const std::string& vcf) {
        build(name, p, in, vcf);
    }
    void build(const std::string& name, const TNhaplotyperNovoParam& p, const TNhaplotyperNovoInputs& in,
               const std::string& vcf);
};

}  // namespace somavane_snv

class TNhaplotyperNovo : private somavane_snv::CallerArguments, public TNhaplotyper2 {
public:
    // vcf: the file the calls go to (Somavane's temporary small-variant VCF, or its output when sharded).
    TNhaplotyperNovo(const AlgoContext& ctx, const std::string& name, const TNhaplotyperNovoParam& p,
                     const TNhaplotyperNovoInputs& in, const std::string& vcf);
    ~TNhaplotyperNovo() override;
    // Closes the VCF (and the haplotype BAM); the callable-loci statistics of the base are not an output here.
    void close() override;
    // The FILTER, INFO and FORMAT lines of the somatic genotyping and the sample columns tumor then normal (the
    // annotators declare the selected keys).
    void addHeaderLines() override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // Opens the dbSNP and COSMIC sets, then the engine's outputs.
    void init() override;
    // Adds the caller's annotations to the selection (the user's list is applied before them): the read counts,
    // base-quality sums, per-sample rank sums, tandem-repeat keys, the phasing keys (removed when phasing is off)
    // and the strand-bias values.
    void selectCallerAnnotations();

    // The pieces' area-information lines go to the table in piece order.
    void merge(const Shard& shard, Algo::Result* result) override;

    TNhaplotyperNovoParam novo;
    std::string areaInfoPath;
    FILE* areaInfo = nullptr;                  // the area-information table, or none
    std::mutex areaMutex;
    std::map<int32_t, std::string> areaPieces;  // piece index -> its lines, until merged
    std::string dbsnpPath;
    std::vector<std::string> cosmicPaths;
    std::unique_ptr<VCFCache> dbsnpCache;                 // prototypes: every engine reads a clone
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches;
};

namespace somavane_snv {

// Read status bits of the model.
enum : int {
    CLIP_PASS_BASE_FILTER = 1,
    CLIP_PASS_MODEL = 2,
    CLIP_REACHES_LOCUS = 4,
    CLIP_PASS_DOWNSAMPLE = 8,
    CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,
    CLIP_ALLELE_PASS_OVERLAP = 0x40,
    CLIP_ANNOTATE = 0x80,
    CLIP_PAIR_MERGED = 0x100,
};

// One locus: R reads by (n + 1) alleles of log10 likelihoods, row-major.
struct LocusLikelihoods {
    int alleles = 1;  // n + 1
    std::vector<double> lik;
    std::vector<int> sample, mapq, status;
    int tumorIndex = 0;
    int normalIndex = -1;
    const std::vector<ReadClip>* clips = nullptr;  // for the debug lines only (name, start, length, CIGAR)
    size_t reads() const { return sample.size(); }
    const double* row(size_t r) const { return lik.data() + r * (size_t)alleles; }
};

struct ModelParam {
    double hc_lod_factor = 0.5;
    double min_tumor_gl_af = 0.0;
    double min_normal_glf_af = 0.2;
};

struct TNInfo {
    int besti = -1, bestj = -1;
    int informativeCount = 0;
    std::vector<double> allelicFractions;
    std::vector<int> refCounts, altCounts;
    std::vector<double> tumorGLs, normalGLs, normalGLFs;
    void reset(int n);
    double tlod(int k) const { return tumorGLs[(size_t)k] - tumorGLs[0]; }  // k: 1-based allele
    double nlod(int k) const { return normalGLs[0] - normalGLs[(size_t)k]; }
    double nlodf(int k) const { return normalGLFs[0] - normalGLFs[(size_t)k]; }
};

// Best and runner-up index of a likelihood row (runner-up -1 when length is 1); ties within tol keep the lower.
std::pair<int, int> bestTwoAlleles(const double* row, int length, double tol);

// Fills info from the reads with (status & mask) == mask. Debug bit 0x100 prints the model's lines to stderr.
void calcTNInfo(const LocusLikelihoods& L, int mask, TNInfo& info, bool triallelic, int debug,
                const ModelParam& param = ModelParam());

// The nine counts of alternative allele altIndex (0-based): tumor high-confidence alt and ref, normal
// informative alt and ref, normal high-confidence alt and ref, tumor high-confidence depth, normal informative
// depth, normal high-confidence depth.
void calcAltRefCnt(const LocusLikelihoods& L, int mask, int altIndex, std::vector<int>& counts, int debug,
                   bool triallelic, const ModelParam& param = ModelParam());

// ---- FILTER rules of a call -------------------------------------------------------------------------------

// The FILTER IDs with their descriptions, in header order (PASS first).
extern const char* const kFilterLines[11][2];

struct CallValues {
    double tlod = 0;
    double nlod = 0;
    double tumorAf = 0;
    double normalAf = 0;
    int normalAltCount = 0;
    int normalAltQualSum = 0;
    int passingAlleles = 1;      // alleles of the locus that pass the tumor log-odds
    bool haveNormal = false;
    bool inPon = false;          // a panel-of-normals record at the position
    bool strContraction = false;  // repeat unit > 1 base, reference count = alternative count + 1
};

struct FilterParam {
    float min_tumor_lod = 6.3f;
    double normal_lod = 2.2;     // the locus's normal log-odds threshold
    double filter_t_alt_frac = 0.03;
    int max_normal_alt_cnt = 1;
    double max_normal_alt_frac = 0.03;
    int max_normal_alt_qsum = 20;
    bool detect_pon = false;
    bool filter_str_contraction = false;
};

extern const std::vector<std::string> kNoValues;

// The debug switches of the read-count and read-position annotations (QSS, AD, the position-in-read values):
// switched on by a debug locus (level bit 0x100) and never off again.
extern std::atomic<bool> gQssDebug, gDepthDebug, gPositionDebug;

// One debug line of a clip: the prefix, "R<index> " (when index >= 0), then name, reference start + 1, number of
// read bases of the clip, CIGAR and 'N' for a normal read else 'T', tab-separated.
void printClipLine(FILE* out, const char* prefix, int index, const ReadClip& clip, bool normal);

// Adds the FILTER values of the call rules to out (nothing for a passing call).
void callFilters(const CallValues& v, const FilterParam& p, std::set<std::string>& out);

// The short-tandem-repeat contraction test from the record's RU and RPA values.
bool isStrContraction(const std::string& unit, const std::vector<std::string>& repeats);

// ---- region values ------------------------------------------------------------------------------------------

// The read statistics of a region: reads counted, those no haplotype explains (poor), those of the two most
// supported haplotypes (diploid), the haplotype count, the phase span and the read entropy over the haplotypes.
struct AreaInfo {
    int tot_read_cnt = 0, poor_read_cnt = 0, diploid_read_cnt = 0, hap_cnt = 0, phase_span = 0;
    double entropy = 0;
    bool valid = false;
};

// Fills info from the reads of the chosen samples whose first likelihood is a number (status bit 2: some
// haplotype explains the read); false when no read counts.
bool calcAreaInfo(size_t haplotypes, const std::vector<double>& lik, const std::vector<int>& status,
                  const std::vector<char>& tumor, bool useTumor, bool useNormal, AreaInfo& info);

// ---- call annotations ---------------------------------------------------------------------------------------

// The five-character token of a read name in the ReadHash values.
std::string readNameHash(const char* name);

// FOXOG of a record from its REF and ALT and the alt orientation counts: "." when undefined.
std::string foxog(const std::string& ref, const std::string& alt, int altF1R2, int altF2R1);

// The tandem repeat of a call: ref the locus's longest REF, alt the call's allele against it, after the bases
// of the reference from the position after the call's first base. False when there is none (unit, counts unset).
bool tandemRepeat(const std::string& ref, const std::string& alt, const std::string& after, std::string& unit,
                  int& refCount, int& altCount);

// What the annotation of a call takes from its engine: the annotators in their order, the reference window, the
// output sample columns (tumor, then normal) and the input sample indices of the tumor and the normal (-1: none).
struct CallAnnotators {
    const std::vector<Annotator*>* annotators = nullptr;
    const char* contig = nullptr;
    Locus refStart = 0, refEnd = 0;
    const std::vector<char>* refBases = nullptr;
    const std::vector<std::string>* samples = nullptr;
    const std::vector<int>* sampleIds = nullptr;
    const std::vector<int>* sampleIndex = nullptr;
    const AlleleCountResult* alleleCounts = nullptr;
    const VCFHeader* header = nullptr;
    int tumorIndex = 0;
    int normalIndex = -1;
};

// The values that the genotyping reads back from the annotation of a call (0 and empty unless the annotator of
// the value ran; the position values are -1 when no tumor read qualified).
struct CallAnnotation {
    int normalAltQualSum = 0;
    int normalAltCount = 0;
    double positions[4] = {0, 0, 0, 0};  // median left, median right, MAD left, MAD right offsets
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int repeatCounts[2] = {0, 0};  // reference, alternative
};

// Runs the engine's annotators on the record of the call of ALT target (0-based) at pos. lik holds one row of
// alts.size() + 1 log10 likelihoods per clip (reference first) and status one status word per clip; the rows of
// reads without CLIP_ANNOTATE lose their reference value (NaN, sign set) and every ALT but the target its length,
// in place: later calls at the locus see both. events: the event of each ALT (its allele against longestRef).
// The caller's own annotators count only the reads whose status has CLIP_ANNOTATE. Annotator exceptions propagate.
void annotateCall(const CallAnnotators& engine, Locus pos, const Allele& ref, const std::list<Read*>& reads,
                  const std::vector<ReadClip>& clips, std::vector<double>& lik, std::vector<Allele>& alts,
                  const std::vector<int>& status, int target, const Allele& longestRef,
                  const std::vector<const tnhap2::VarMapEntry*>& events, VariantContext& record, CallAnnotation& out);

// The builder of this caller's own annotator of key (an INFO key when info), null when no such annotator has the
// key. Its priority is 10 for this caller and 0 for every other algo, so it wins the key in Somavane runs only.
AnnotatorBuilder* callAnnotatorBuilder(bool info, const std::string& key);

// ---- record values ------------------------------------------------------------------------------------------

// QUAL from the tumor and normal log-odds margins (above their thresholds).
double callQual(double tlodMargin, bool haveNormal, double nlodMargin);

// MIN_ED of each record and the region's MAX_ED from the records' positions in record order (n >= 2).
void eventDistances(const std::vector<int>& pos, std::vector<int>& minEd, int& maxEd);

// The synthetic threshold group of a call: 0 snv, 1 indel, 2 snv on X, 3 indel on X.
int synGroup(const char* contig, int refLength, int altLength);

// The per-record values of the synthetic rules and the p-values.
struct SynValues {
    double tlod = 0, tlodLowmq = 0, tumorAf = 0, tumorAfLowmq = 0;
    double nlodf = 0, nlodfLowmq = 0;
    double normalAf = 0, normalAfLowmq = 0;
    int tumorAfdp = 0, tumorAfdpLowmq = 0, normalAfdp = 0, normalAfdpLowmq = 0;
    int tumorAlthc = 0, tumorAlthcLowmq = 0, normalAlthc = 0, normalAlthcLowmq = 0;
    int normalAltQualSum = 0;
    int ecnt = 0, minEd = 0;
    double pv = 0, pv2 = 0;
    bool germlineAtRisk = false;
};

// Fisher p-values of (tumor depth, normal depth, tumor alt, normal alt): PV from the fractions, PV2 from the
// high-confidence alt counts; lowmq picks the low-mapping-quality fields.
void callPValues(const SynValues& v, bool lowmq, double& pv, double& pv2);

// The synthetic post-pass decision for a record: 0 drop, 1 keep, 2 keep after the p-value test.
int synDecision(const SynValues& v, bool haveNormal, bool givenMode, int synMode);

// The first synthetic mode-4 rule that matches, or nullptr.
const char* synMode4Filter(const SynValues& v, bool haveNormal, const double* T);

// The overlap removal of a locus (the default read class mode): status words (bit 8 usable, bit 0x40 set or
// cleared here), mates (rewritten), the read-by-allele matrix lik (alleles columns), each read's tumor flag and
// whether its clip's reference span holds the locus.
void removeOverlap(int alleles, const std::vector<double>& lik, const std::vector<char>& tumor,
                   const std::vector<char>& spansLocus, std::vector<int>& mates, std::vector<int>& status);

// The haplotypes that enough reads support (flags: one zeroed int per haplotype, set to 1 when selected):
// first those with at least minSupport reads that support them alone, then greedily by remaining support.
void selectHaplotypes(size_t reads, size_t haplotypes, const std::vector<double>& lik, std::vector<int>& flags,
                      int minSupport);

// The phasing of a region's calls: calls whose alleles the selected haplotypes carry alike (or exactly
// complementarily) share a phase set (PID) with a phased genotype (PGT); germline-risk calls are grouped apart
// and take in the closest group of other calls whose haplotype pattern contains or is contained in theirs. A
// record that two groups reach keeps the values of the first group that writes it.
class TNPhaser {
public:
    TNPhaser(size_t haplotypes, std::vector<VariantContext>* records, const std::vector<int>* selection)
        : H(haplotypes), records(records), selection(selection) {}
    // After the call's record is appended: alleles with every allele but the called ones at length 0.
    void add(const std::vector<Allele>& alleles, const std::vector<std::vector<int>>& alleleHaplotypes,
             bool germlineRisk);
    void phase(const char* sample);

    int phasedSpan = 0;

private:
    size_t H;
    std::vector<VariantContext>* records;
    const std::vector<int>* selection;
    std::vector<std::vector<bool>> masks;
    std::vector<int> numbers;
    std::vector<bool> germline;
};

// ---- pair-HMM tasks -----------------------------------------------------------------------------------------

// Whether the likelihood pre-filter keeps a clip of readBases read bases: a normal clip needs min_clip_len bases,
// any other clip also the mapping quality and a mate on the same contig (read status); the synthetic modes keep
// every clip of at least 30 bases.
bool keepsClip(const TNhaplotyperNovoParam& P, bool normal, int readBases, int mapq, uint8_t readStatus);

// How a region's read-by-haplotype likelihoods are computed: split into tasks of ceil(chunk / haplotypes) reads
// when chunk > 0, chunk < reads x haplotypes (taken as a 32-bit int) and a task pool exists; otherwise one range
// over all reads on the calling thread.
struct PairHmmPlan {
    bool split = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // [first, last) in read order
};
PairHmmPlan pairHmmPlan(size_t reads, size_t haplotypes, int chunk, bool havePool);

// Runs fn over each range as a task on the pool, in order, and waits for every task before it returns; the first
// task (in range order) that threw has its exception rethrown then.
void runPairHmmTasks(thread_coop& pool, const std::vector<std::pair<uint32_t, uint32_t>>& ranges,
                     const std::function<void(uint32_t, uint32_t)>& fn);

// One debug line of a read clip: number, sample (N/T), name, reference start + 1, mapping quality, the read's
// status and flag word, the clip's bases and, with qualities, their values + 33.
void printReadClip(FILE* out, int index, const Read* read, uint32_t clipStart, int startOffset, int endOffset,
                   const uint8_t* qualities, int normalIndex);

// ---- the engine ---------------------------------------------------------------------------------------------

// The local-assembly engine with the somatic model of this caller: its own per-locus allele likelihoods, read
// classes, TNInfo and counts, and the records with their values and FILTER rules.
class NovoEngine : public TNhaplotyper2::Engine {
public:
    using VarMap = tnhap2::VarMap;
    using VarMapEntry = tnhap2::VarMapEntry;
    NovoEngine(const AlgoContext& c, TNhaplotyperNovo& a);
    void init() override;
    Algo::Result* done() override;
    // Keeps a clip of at least min_clip_len read bases; a tumor clip also needs the mapping quality and a mate
    // on the same contig. The synthetic modes keep every clip of at least 30 read bases.
    void prefilterClips(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                        std::vector<int>& status, std::vector<double>& lik) override;
    void pairhmm(const Interval& region, const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                 int dbg, std::vector<int>& status, std::vector<double>& lik) override;
    // Flag 0x20: one line per clip with its read's qualities, before the pair-HMM.
    void regionClipDebug(int level, const std::vector<ReadClip>& clips,
                         const std::vector<const Haplotype*>& haps) override;
    // Flag 0x10: the haplotypes, then the well-modelled tumor reads and the other well-modelled reads, each with
    // its log10 likelihood per haplotype.
    void regionModelDebug(int level, const std::vector<ReadClip>& clips, const std::vector<ReadClip>& realigned,
                          const std::vector<const Haplotype*>& haps, const std::vector<int>& status,
                          const std::vector<double>& lik) override;
    void genotypeRegion(const Interval& region, const Haplotype& ref, const std::list<Read*>& reads,
                        const std::vector<ReadClip>& clips, const std::vector<Allele>& hapAlleles, int dbg,
                        const std::vector<double>& hapLik, const VarMap& candidates, const VarMap& given,
                        std::vector<int>& status, int& phaseSets) override;

    // dbSNP record at the locus with this REF and one of its ALTs equal to alt: its ID in id.
    static bool knownSite(VCFCache& cache, Locus pos, const char* ref, int refLength, const char* alt, int altLength,
                          std::string* id);
    // Any record of the cache exactly at pos (load: fetch the position first, else the cache's loaded window).
    static bool siteAt(VCFCache& cache, Locus pos, bool load = true);

private:
    struct Call;
    void callRegion(const Interval& region, const std::list<Read*>& reads, const std::vector<ReadClip>& clips,
                    const std::vector<Allele>& hapAlleles, int dbg, const std::vector<double>& hapLik,
                    const VarMap& candidates, const VarMap& givenMap, std::vector<int>& status, int& phaseSets,
                    const AreaInfo& tumorArea, const AreaInfo& normalArea);
    bool alleleLikelihoods(Locus p, const std::vector<ReadClip>& clips, std::vector<VarMapEntry>& events, int dbg,
                           const std::vector<double>& hapLik, size_t nHaps, const std::vector<int>& mates,
                           std::vector<int>& status, std::vector<bool>& hapBits, char*& cursor,
                           std::vector<std::vector<int>>& alleleHaps, std::vector<std::pair<std::string, int>>& keys,
                           const Allele*& longestRef, int& longestRefLength);

    // The contamination fractions' downsampling of the locus (normal reads, then tumor reads).
    void contaminationDownsample(const std::vector<ReadClip>& clips,
                                 const std::vector<std::pair<std::string, int>>& keys, int dbg,
                                 std::vector<int>& status);

    TNhaplotyperNovo& novoAlgo;
    std::unique_ptr<VCFCache> dbsnpSet;
    std::vector<std::unique_ptr<VCFCache>> cosmicSets;
    std::vector<Allele> locusAlleles;            // the locus's alternative alleles against its longest REF
    std::vector<const VarMapEntry*> alleleSource;
    std::vector<double> locusLik;                // reads x (alleles + 1), log10
    std::string areaText;                        // this piece's area-information lines
};

}  // namespace somavane_snv
