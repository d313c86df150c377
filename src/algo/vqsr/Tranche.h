// Tranches: for each target truth sensitivity, the lowest VQSLOD that keeps that share of the truth sites, with
// the counts and Ti/Tv ratios of the data kept; and the tranches file that VarCal writes and ApplyVarCal reads.
//
// Everything here runs on one thread. Tranche lists are vectors of heap tranches owned by the caller.
// Errors: InvalidArgument for files that cannot be opened or read as tranches files, RuntimeError for a failed
// close (messages as written below).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Datum;

// "NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP" for codes 0..4; "" otherwise.
class thread_coop;

std::string modelName(int code);

struct Tranche {
    Tranche(double ts, double minVQSLod, int numKnown, double knownTiTv, int numNovel, double novelTiTv,
            int accessibleTruthSites, int callsAtTruthSites, int model, const std::string& name = "anonymous");

    std::string name;
    double targetTruthSensitivity;
    double minVQSLod;
    double knownTiTv;
    double novelTiTv;
    int32_t numKnown;
    int32_t numNovel;
    int32_t model;
    int32_t accessibleTruthSites;
    int32_t callsAtTruthSites;
};

class SelectionMetric {
public:
    SelectionMetric(const std::string& name, const std::vector<Datum*>* data) : name(name), data(data) {}
    virtual ~SelectionMetric() = default;
    virtual double threshold(double target) const = 0;
    virtual void computeRunningValues() = 0;
    double runningValue(int index) const { return values[(size_t)index]; }

    std::string name;
    std::vector<double> values;
    const std::vector<Datum*>* data;  // sorted by ascending lod; not owned
};

class TruthSensitivityMetric : public SelectionMetric {
public:
    TruthSensitivityMetric(const std::vector<Datum*>* data, int truthSites)
        : SelectionMetric("TruthSensitivity", data), truthSites(truthSites) {}
    double threshold(double target) const override { return 1 - target / 100.0; }
    void computeRunningValues() override;

    int32_t truthSites;
};

// The tranches of the scored list (VariantDatum entries) for the targets, ascending by target. The scores are
// sorted on the pool when one is given (the same order: ties keep the list's order).
std::vector<Tranche*> computeTranches(const std::vector<Datum*>& data, const std::vector<double>& targets, int model,
                                      thread_coop* pool = nullptr);
void writeTranchesFile(const std::vector<Tranche*>& tranches, const std::string& path);
// Highest target first.
std::vector<Tranche*> readTranchesFile(const std::string& path);
