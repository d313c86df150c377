/*
 * Sums coverage totals: add() folds one accumulator into another, creating partitions and samples
 * the receiver lacks and growing its histograms through merge(), so that pieces can be added to a
 * target and targets to the run.
 */
#include "algo/metrics/CoverageAccumulator.h"

void DepthHistogram::merge(const DepthHistogram& other) {
    // A histogram just created by a map lookup has no binning yet, so the copy takes over other's
    // as well.
    if (counts.empty()) {
        counts = other.counts;
        observations = other.observations;
        binning = other.binning;
        return;
    }
    if (counts.size() < other.counts.size()) counts.resize(other.counts.size(), 0);
    for (size_t i = 0; i < other.counts.size(); ++i) counts[i] += other.counts[i];
    observations += other.observations;
}

void CoverageAccumulator::add(const CoverageAccumulator& other) {
    locusCount += other.locusCount;
    totalDepth += other.totalDepth;
    for (const auto& [mask, stats] : other.samples) {
        SampleStats& mine = samples[mask];
        for (const auto& [key, stat] : stats) {
            SampleDepthStat& s = mine[key];
            s.merge(stat);
            // merge() handles counts and observations alone, so the depth sum that SampleDepthStat
            // adds needs its own line.
            s.totalDepth += stat.totalDepth;
        }
    }
    for (const auto& [mask, hists] : other.rankHistograms) {
        std::vector<DepthHistogram>& mine = rankHistograms[mask];
        if (mine.size() < hists.size()) mine.resize(hists.size());
        for (size_t i = 0; i < hists.size(); ++i) mine[i].merge(hists[i]);
    }
}

size_t CoverageAccumulator::memoryEstimate() const {
    size_t bytes = sizeof *this;
    for (const auto& [mask, stats] : samples)
        for (const auto& [key, stat] : stats) bytes += 96 + stat.counts.size() * sizeof(int64_t);
    for (const auto& [mask, hists] : rankHistograms)
        for (const DepthHistogram& h : hists) bytes += sizeof h + h.counts.size() * sizeof(int64_t);
    return bytes;
}
