// The threshold and statistics of TNfilter: ThresholdSelector records each ALT allele's combined error
// probability during the learning passes and picks the threshold (F-score, precision or a constant);
// FilteringStats count the expected true positives, false positives and false negatives of the prediction pass,
// in total and per filter. Each learning engine and prediction piece has its own copies; the algo merges them in
// piece order on one thread, so the sums do not depend on the thread count.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/genome/Locus.h"

struct Contig;
class TNFilter;
class thread_coop;

class ThresholdSelector {
public:
    ThresholdSelector(int strategy_, double fScoreBeta_, double maxFpRate_, double constantThreshold_)
        : strategy(strategy_), fScoreBeta(fScoreBeta_), maxFpRate(maxFpRate_),
          constantThreshold(constantThreshold_), threshold(constantThreshold_) {}

    void record(const std::string& contig, Locus position, double errorProbability) {
        probabilities[contig].emplace_back(position, errorProbability);
    }
    // Appends other's entries contig by contig in the order of contigs (equal positions after existing ones).
    void merge(const ThresholdSelector& other, const std::vector<Contig>& contigs);
    void clear() { probabilities.clear(); }
    // With a pool, large lists are sorted in parts on its threads and merged (the same ascending list).
    void chooseThreshold(const std::vector<Contig>& contigs, thread_coop* pool = nullptr);
    // values in ascending order: with a pool in parts on its threads, merged; the same list as std::sort.
    static void sortProbabilities(std::vector<double>& values, thread_coop* pool);

    // The thresholds of ascending probabilities.
    static double fScoreThreshold(const std::vector<double>& sorted, double beta);
    static double precisionThreshold(const std::vector<double>& sorted, double maxFpRate);

    int strategy;
    double fScoreBeta;
    double maxFpRate;
    double constantThreshold;
    double threshold;
    // Per contig in arrival order; chooseThreshold reads them by position (equal positions in arrival order).
    // Pieces arrive in position order, so merging them only appends.
    std::map<std::string, std::vector<std::pair<Locus, double>>> probabilities;
};

class FilteringStats {
public:
    // One record: errorProb per ALT, the filters' results, thr the clamped threshold.
    void record(const std::vector<double>& errorProb, const std::map<TNFilter*, std::vector<double>>& outputs,
                double thr);
    // The same sums kept by the filters' slots: slots[k] is filter k's values (null or empty: no opinion),
    // names[k] its name (the caller keeps names while it records). addSlotSums moves them into perFilter.
    void record(const std::vector<double>& errorProb, const std::vector<std::vector<double>*>& slots,
                const std::vector<std::string>& names, double thr);
    void addSlotSums();
    void merge(const FilteringStats& other);
    // The "#<METADATA>" threshold, fdr and sensitivity lines and the per-filter table.
    void write(FILE* out, double threshold) const;

    int passed = 0;
    double truePositives = 0;
    double falsePositives = 0;
    double falseNegatives = 0;
    std::map<std::string, std::vector<double>> perFilter;

private:
    void countPassed(const std::vector<double>& errorProb, double thr);

    const std::vector<std::string>* slotNames = nullptr;
    std::vector<double> slotSums;  // per slot: its two sums
    std::vector<char> slotUsed;    // per slot: it contributed (its entry of perFilter is made)
};

// The caller's statistics file: name -> value of every "name\tvalue" line after the first (first value wins).
// Throws InvalidArgument "<algo>: cannot open file <path>, <reason>" and RuntimeError on a failed close.
std::map<std::string, std::string> readCallerStats(const std::string& algoName, const std::string& path);
