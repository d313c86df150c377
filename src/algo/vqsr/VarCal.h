// VarCal: variant quality recalibration. One traversal collects, for every usable record of the input VCF (and
// of aggregate VCFs), the chosen INFO annotations with labels from the training resources; close trains a
// positive and a negative Gaussian mixture, scores every record (VQSLOD, culprit) and writes the recalibration
// VCF, the tranches file and the plot data.
//
// Ownership: the algo owns its generator, caches and training sources (released in close) and the data list.
// Threading: engines run on walkers with their own cache clones; merge appends piece data on the merger thread in
// piece order (no lock: nothing else touches the list then); close trains on the main thread with the run's pool.
// Errors: option errors are InvalidArgument from the constructor; training errors (no training data, constant
// annotation, a failed mixture "VarCal failed") are RuntimeError from close, before any output is written.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "algo/vqsr/VarCalParam.h"
#include "algo/vqsr/VariantDatum.h"
#include "readdata/genome/Contig.h"

namespace JavaUtil {
class Random;
}
class GaussianMixtureModel;

class VarCal : public Algo {
public:
    using Param = VarCalParam;
    class Engine;
    class Result;

    VarCal(const AlgoContext& ctx, int argc, char** argv);
    ~VarCal() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;

    // Training road (run from close).
    void prepareData();
    void recalibrate();
    void normalizeData(JavaUtil::Random& random);
    // Output steps.
    void writeRecalVcf(const std::vector<Datum*>& data);
    void createTranches(const std::vector<Datum*>& data);
    void writePlotData(std::vector<Datum*>& sample, GaussianMixtureModel* good, GaussianMixtureModel* bad);

    int varTypeMask = 1;
    std::string varTypeText = "SNP";
    bool allPoly = false;
    double targetTitv = 2.15;
    int plotSampleSize = 1000;
    int plotSimuSteps = 60;
    std::vector<std::string> annotations;
    std::string outputPath;
    std::string plotFile;
    std::string inputVcf;
    std::vector<double> trancheTargets;
    std::string tranchesFile;
    std::set<std::string>* ignoredFilters = nullptr;
    std::vector<std::string> aggregatePaths;
    std::vector<std::pair<std::string, std::string>> resources;
    std::vector<VariantDatum> data;
    std::vector<double> annotationMeans;
    std::vector<double> annotationSigmas;
    Param params;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    JavaUtil::Random* generator = nullptr;
    std::vector<VCFCache*> aggregateCaches;
    std::vector<TrainingSource*> trainingSources;
    VCFCache* inputCache = nullptr;
    std::string commandLine;
    int64_t seed = 0;

private:
    void parseOptions(int argc, char** argv);
    void release();
};

class VarCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, VarCal& algo);
    ~Engine() override;
    void init() override;
    void exec(Locus first, Locus second) override;
    Algo::Result* done() override;

    void collect(Locus start, Locus end, const std::vector<const VCFCache::Event*>& events,
                 std::vector<VariantDatum>& out, bool aggre);

    std::vector<VCFCache*> aggregateCaches;
    std::vector<TrainingSource*> sources;
    VCFCache* input = nullptr;
    std::vector<const VCFCache::Event*> events;
    std::vector<VariantDatum> data;
    std::multimap<int, size_t> byPos;  // position -> index into data
    size_t indexed = 0;                // data entries already in byPos
};

class VarCal::Result : public Algo::Result {
public:
    std::vector<VariantDatum> data;
};

// The seed of the last VarCal generator built in the process (for the training summary line).
extern int64_t g_varcalSeed;

// Shuffles the pointers in place with one nextDouble per step (i from 1 up).
void shuffleDatumList(Datum** begin, Datum** end, JavaUtil::Random& random);
template <class T>
void reorderByIndex(std::vector<T>& values, const std::vector<int>& order) {
    std::vector<T> copy(values);
    for (size_t i = 0; i < order.size(); ++i) values[i] = copy[(size_t)order[i]];
}
