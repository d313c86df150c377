// VariantCallAlgo: the base of every algo that writes a VCF or gVCF of called sites, its engine and its piece
// result.
//
// A concrete caller's constructor runs the base constructor (reference contig lines, output samples from the
// read inputs, default thresholds and annotations), then parses its own options into the base's fields and
// the operations below (setAnnotations, parseIntRangeList for the gVCF bands, loadSplitConfig, loadModel,
// addCommandLineHeader). init() builds the header, the annotators and the output writer; each walker's engine
// writes the records of its piece into a temporary file through a clone of the writer and hands back a Result
// (temporary path, index entries, leading and trailing reference blocks), which merge() appends in piece order.
// Engines call computeAlleleCounts and annotate() per called site and addReferenceSites() for the reference
// stretches of gVCF output.
//
// Ownership: the algo owns the writer, the known-sites and given-alleles caches and the annotators; engines
// point into the algo's header, annotators, samples and bands and own their writer clone and cache copies.
// Threading: init, close and addStats run on the driver's thread, merge on the merger thread, engines on their
// walker threads; the algo's header, annotators, samples and bands are read-only during the traversal.
// Errors: option and set-up errors are InvalidArgument with the algo name first; write failures RuntimeError.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/vcall/AlleleCount.h"
#include "base/Timer.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/variant/GQBlock.h"
#include "readdata/variant/GVCFWriter.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

class Annotator;
class AnnotationContext;
class Read;
struct ReadClip;
class VCFWriter;

// Genotype prior parameters; copied into every engine with its own prior caches.
struct PriorParams {
    double snpHeterozygosity = 0.001;
    double indelHeterozygosity = 0.000125;
    double heterozygosityStdDev = 0.01;
    double refConcentration = 0;
    double snpConcentration = 0;
    double indelConcentration = 0;
    std::map<int, std::vector<double>> snpPriors;
    std::map<int, std::vector<double>> indelPriors;

    // The coalescent log10 prior by allele count for n chromosomes (cached). RuntimeError "Invalid sum of
    // priors" when the heterozygosity is too high for n.
    const std::vector<double>& priorVector(int n, bool snp);
};

// Parses a GQ band list ("1-60,60-99/10,99") into increasing upper bounds ending with 2147483647; null text
// gives the single bound 2147483647. False on a non-increasing item, an empty range or a step below 1.
bool parseIntRangeList(std::vector<int>& bands, const char* text);

class VariantCallAlgo : public Algo {
public:
    class Engine;
    class Result;

    static constexpr const char* kDefaultBands = "1-60,60-99/10,99";

    VariantCallAlgo(const AlgoContext& ctx, const char* name);
    ~VariantCallAlgo() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    void addStats(std::map<std::string, std::vector<std::string>>& stats) override;
    // The model hook: the algo's own reading of a model bundle (JSON text); false when it cannot use it.
    virtual bool loadModelData(const std::string& bundle) { return true; }

    bool addInfoAnnotation(const std::string& key);
    bool addFormatAnnotation(const std::string& key);
    bool removeInfoAnnotation(const std::string& key);
    bool removeFormatAnnotation(const std::string& key);
    // "none" empties both sets, "!key" removes, any other key adds (INFO first); unknown keys are printed one
    // per line and then reported by one InvalidArgument.
    void setAnnotations(const std::vector<std::string>& list);
    void loadSplitConfig(const std::string& path);
    // Finds --model FILE / --model=FILE in the algo's arguments, reads the bundle and replaces every model
    // option by the bundle's algo parameters; argc and argv then point at the rebuilt list (owned by the algo).
    void loadModel(int& argc, char**& argv);
    // The emit_mode and genotype_model words (any case); an unknown word is an InvalidArgument
    // "<algo>: unknown emit mode <word>" / "<algo>: unknown genotype model <word>". "gvcf" only when allowed.
    void setEmitMode(const char* word, bool allowGvcf);
    void setGenotypeModel(const char* word);
    void addCommandLineHeader(int argc, char** argv);
    void addCommandLineHeaderLine(const std::string& value);
    void initAnnotators();
    // Concatenates the partial outputs of earlier --shard runs into the output.
    void mergePartialFiles(int count, char** paths);
    // --merge: checks the run (no reference or reads, at least one partial file) and that every partial file's
    // header can be read, so that a bad one is an option error raised before any output is opened; the merge
    // itself becomes the run's non-traversal action.
    void takePartialFiles(int count, char** paths);
    // Keeps the listed samples, in list order: each name once and each an input sample; every bad name is
    // printed on a line of its own before "<algo>: invalid sample list" is thrown.
    void selectSamples(const std::vector<std::string>& list);
    // Opens the given-allele VCF into `given` and checks its contigs against the reference.
    void openGiven(const std::string& path);
    // Whether `given` should be treated as set (a concrete algo may hold given alleles elsewhere).
    bool hasGiven() const { return given != nullptr; }

    VCFHeader header;
    std::vector<Annotator*> annotators;
    std::set<std::string> infoKeys;
    std::set<std::string> formatKeys;
    std::vector<std::string> samples;
    std::vector<int> sampleIds;
    std::vector<int> sampleIndex;
    double callConf = 30.0;
    double emitConf = 30.0;
    int emitMode = 0;  // 0 variant, 1 confident, 2 all, 3 gvcf
    int genotypeModel = 0;
    int variantTypes = 3;
    VCFWriter* writer = nullptr;
    // The pieces' records go to memory files while little is held in them (not for an algo that names files
    // after the piece's temporary path).
    bool memoryPieces = false;
    std::vector<int> gqBands;
    std::vector<std::string> inputFiles;
    std::string output;
    std::string dbsnpFile;
    std::map<std::string, std::vector<std::string>> splitGroups;
    VCFCache* dbsnp = nullptr;
    VCFCache* given = nullptr;
    PriorParams priors;
    std::function<void()> nonTraversalAction;
    std::vector<std::string> partialFiles;
    std::string modelFile;
    std::string modelId;
    std::vector<std::string> modelArgs;
    std::vector<char*> modelArgv;

private:
    VCFWriter* createVcfWriter(const std::string& path, const GenomeIndex::Param& param);
};

class VariantCallAlgo::Result : public Algo::Result, public GVCFWriter::Result {
public:
    size_t memoryEstimate() const override;
    std::string tempPath;
};

class VariantCallAlgo::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VariantCallAlgo& algo);
    ~Engine() override;

    void init() override;
    Algo::Result* done() override;
    // Writes one record to the piece's temporary output and indexes it.
    virtual void writeRecord(const VariantContext& rec);

    // The allele-count posterior of a site into `alleleCounts`, QUAL, and dropped ALTs (length 0). Returns the
    // number of ALTs kept (a variant record), -1 (a non-variant record) or 0 (nothing to emit).
    int computeAlleleCounts(const Allele& ref, std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                            double& qual, int mode, double callThreshold, double emitThreshold, int model, bool snp);
    int computeAlleleCounts(const Allele& ref, std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                            double& qual, bool snp) {
        return computeAlleleCounts(ref, alts, gls, qual, emitMode, callConf, emitConf, genotypeModel, snp);
    }
    // Completes, annotates and writes one record at pos of the piece's contig.
    void annotate(Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                  const std::vector<GenotypeLikelihoods>& gls, const std::list<Read*>* pileup, double qual,
                  const std::vector<ReadClip>* reads, const double* readLikelihoods,
                  const std::vector<int>* readHaplotypes = nullptr);
    void annotateVariant(const char* contig, Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                         const std::vector<GenotypeLikelihoods>& gls, double qual, const std::list<Read*>* pileup,
                         const std::vector<ReadClip>* reads, const double* readLikelihoods, Locus winStart,
                         Locus winEnd, const std::vector<char>* winBases,
                         const std::vector<const VCFCache::Event*>& known,
                         const std::vector<int>* readHaplotypes = nullptr);
    // gVCF: adds the reference positions [from, to) to the blocks; per position a reference base, a depth and
    // n + 1 log10 genotype likelihoods (hom-REF first).
    void addReferenceSites(Locus from, Locus to, const char* bases, const int* depths, const double* likelihoods,
                           int n);
    // Closes the current reference block.
    void flushPending();

    const VCFHeader* header;
    const std::vector<Annotator*>* annotators;
    const std::vector<std::string>* samples;
    const std::vector<int>* sampleIds;
    const std::vector<int>* sampleIndex;
    std::string output;
    std::string tempPath;
    double callConf;
    double emitConf;
    int emitMode;
    int genotypeModel;
    int variantTypes;
    VCFWriter* pieceWriter = nullptr;
    const std::vector<int>* gqBands;
    GQBlock current;
    GQBlock leading;
    PriorParams priors;
    AlleleCountResult alleleCounts;
    VariantContext record;
    VCFCache* dbsnp = nullptr;
    VCFCache* given = nullptr;
    std::vector<const VCFCache::Event*> knownSites;
    Locus refStart = 0;
    Locus refEnd = 0;
    std::vector<char> refBases;
    // This engine's share of the per-record "annotate" timer, folded into the shared one when the engine ends
    // (so that walkers do not write one set of counters for every record).
    TimerStats annotateTimer;
    // The site context of annotateVariant, kept from site to site for its lists' room (made at the first site).
    std::unique_ptr<AnnotationContext> annotation;

protected:
    void beforeSite();
    void afterSite(const VariantContext& rec);
    void endPiece();
    bool leadingUnset() const { return leading.start == UINT32_MAX && leading.end == UINT32_MAX; }
};
