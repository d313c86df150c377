// HiFiHPCaller ("GermvaneHP"): calls repeat-length variants in long reads. At every reference homopolymer and
// short tandem repeat it measures the copy counts the spanning reads report, builds the length alleles, scores
// each read against each allele with the repeat-error model (RepeatModel's text, from `repeat_model` /
// `pcr_indel_model` or a --model bundle's "repeat_model") or a Poisson fallback, and hands the genotype
// likelihoods to the variant-calling base, which calls, annotates and writes the VCF. With `repeat_stat` every
// analysed site's raw length counts are also listed. The non-traversal job `model_param` writes a bundle holding
// the model text instead of calling.
//
// Ownership: the algo owns the model (read-only after init, shared by the engines), its known-sites caches and
// the repeat-stat file; each engine owns its cache clones, its piece's ".stat" file and its working storage.
// Threading: engines on walker threads, merge (which appends the pieces' ".stat" files in order) on the merger
// thread. Errors: option and input errors InvalidArgument "GermvaneHP: ..." from the constructor (status 1);
// model, output and piece-file errors from init, engine init and merge.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/VariantCallAlgo.h"
#include "algo/vcall/hifihp/RepeatUtils.h"
#include "readdata/reads/ReadClip.h"

class HiFiHPCaller : public VariantCallAlgo {
public:
    class Engine;

    struct Param {
        int ploidy = 2;
        int read_flag_mask = 0x370704;
        int read_flag_fixed = 0x360204;
        int max_repeat_unit_size = 2;
        int min_repeat_count = 4;
        int max_repeat_count = 100;
        int repeat_extension = 0;  // the model's longest flank, set by init
        int min_map_qual = 20;
        double lambda = 0.01;
        double beta = 0;
    };

    HiFiHPCaller(const AlgoContext& ctx, int argc, char** argv);
    ~HiFiHPCaller() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // A bundle's "repeat_model" replaces the model text.
    bool loadModelData(const std::string& bundle) override;
    // The model_param job: the parameter file's first line as JSON, with "repeat_model" set to the model text,
    // written as a model bundle.
    void writeModelBundle(const std::string& paramPath, const std::string& outputPath);

    // Log10 likelihood of observing o copies of a true count t under the Poisson fallback with rate lambda per
    // copy and base error eps: (1 - eps) ln p + eps ln(1 - p), in log10.
    static double fallbackLikelihood(int o, int t, double lambda, double eps);
    // Genotype log10 likelihoods (VCF order) for ploidy P over nAlleles from the rows of matrix (rows x nAlleles)
    // selected by use, with beta added to the homozygous ones, normalised and quantised to tenths.
    static void genotypeLikelihoods(const double* matrix, size_t rows, size_t nAlleles, const std::vector<char>& use,
                                    int P, double beta, std::vector<double>& out);

    Param param;
    std::vector<std::string> knownPaths;
    std::vector<VCFCache*> known;  // owned
    std::string repeatStatPath;
    FILE* repeatStat = nullptr;
    std::string modelText;
    RepeatUtils::Model model;

private:
    void readModelText(const std::string& path);
};

class HiFiHPCaller::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, HiFiHPCaller& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

private:
    void callSite(Locus i, const RepeatUtils::RepeatEntry& entry);

    const Param* param;
    const RepeatUtils::Model* model;
    const std::string* statPath;
    std::vector<VCFCache*> known;  // owned clones
    FILE* stat = nullptr;
    std::string statName;
    std::list<Read*> reads;
    std::vector<int> profile;
    std::vector<ReadClip> observations;
    std::map<int, int> lengths;
    std::vector<char> alleleBases;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<double> matrix;
    std::vector<char> use;
};
