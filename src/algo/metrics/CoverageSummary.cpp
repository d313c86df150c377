/*
 * Turns accumulated depth totals into tab-separated summary tables, with separate files per
 * partition mask. The helpers at the top derive quartiles, percentages, suffix sums and medians
 * from binned histograms, and the table writers format them. finishTarget takes the totals of one
 * target, writes its interval line, and feeds intervalStatistics and genes, which
 * writeIntervalStatistics and writeGeneSummary read later, so those two have to follow the last
 * target. The other writers read runTotals and depend on it being complete. Most tables are
 * opened, written and closed in one call, but the interval summaries stay open in
 * intervalSummaryFiles from one target to the next.
 */
#include "algo/metrics/CoverageSummary.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "algo/metrics/CoverageMetrics.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "readdata/genome/TranscriptTable.h"

using namespace coverage_summary;

namespace coverage_summary {

namespace {
// The first bin at which the running count reaches t (the last bin if it never does).
size_t binReaching(const DepthHistogram& h, double t) {
    int64_t sum = 0;
    for (size_t b = 0; b < h.counts.size(); ++b) {
        sum += h.counts[b];
        // The negated comparison stops on equality too: with counts 2, 3, 5 and t = 5 the running
        // sums are 2, 5, so bin 1 is returned; with t = 7.5 it is bin 2.
        if (!(static_cast<double>(sum) < t)) return b;
    }
    return h.counts.empty() ? 0 : h.counts.size() - 1;
}
}  // namespace

std::string quantileText(const DepthHistogram& h, double q) {
    if (!h.binning) return "1";
    const double t = q * static_cast<double>(h.observations);
    // The +1 moves from the bin found to its upper edge. Counts 2, 3, 5 with q = 0.5 give t = 5,
    // bin 1 and edge 2; q = 0.75 lands in the last bin, so idx is 3 and the text becomes ">high".
    // With no observations t is 0 and edge 1 is used without a search.
    const size_t idx = t > 0 ? binReaching(h, t) + 1 : 1;
    if (idx >= h.counts.size()) return ">" + std::to_string(h.binning->high);
    return std::to_string(h.binning->edgeAt(static_cast<int>(idx)));
}

double percentAbove(const DepthHistogram& h, int threshold) {
    if (h.observations == 0 || !h.binning) return kEpsilon;
    // The threshold is resolved to a whole bin, so loci below the threshold but in the same bin
    // are counted as well. Counts 2, 3, 5 with a threshold in bin 1 give 100 * 8 / 10 = 80.
    const size_t b = static_cast<size_t>(h.binning->binOf(threshold));
    const double n = static_cast<double>(h.observations);
    if (b >= h.counts.size()) return 0 / n + kEpsilon;
    int64_t sum = 0;
    for (size_t i = b; i < h.counts.size(); ++i) sum += h.counts[i];
    return 100.0 * static_cast<double>(sum) / n + kEpsilon;
}

std::vector<int64_t> suffixSums(const std::vector<int64_t>& counts) {
    std::vector<int64_t> out(counts);
    // Runs from the back so that out[i] is already a full suffix sum when it is added to its
    // neighbour: 2, 3, 5 becomes 10, 8, 5. The test happens before the decrement, so i stays at
    // least 1 inside the body, and empty or one-element input is returned unchanged.
    for (size_t i = out.size(); i-- > 1;) out[i - 1] += out[i];
    return out;
}

double intervalMedian(const DepthHistogram& h) {
    const DepthBinning* bins = h.binning;
    const double t = 0.5 * static_cast<double>(h.observations);
    if (!bins) return 0;
    // Uses the bin's lower edge, where quantileText uses the upper one: for counts 2, 3, 5 this
    // gives edge 1, while the granular median prints edge 2.
    if (t > 0) return bins->edgeAt(static_cast<int>(binReaching(h, t)));
    return bins->edgeAt(0);
}

}  // namespace coverage_summary

namespace {

FILE* openSummary(const std::string& algo, const std::string& path) {
    FILE* f = OutputFiles::openOutput(path, "w");
    // errno is read right after the failed open, and the failure surfaces as InvalidArgument,
    // whereas errors on closing are RuntimeError.
    if (!f) throw InvalidArgument(algo + ": cannot open file " + path + ", " + strerror(errno));
    return f;
}

void closeSummary(const std::string& algo, FILE* f, const std::string& path) {
    // The error flag has to be read before fclose, after which the stream may not be touched.
    // errno is saved at once because building the message could change it. The file is closed
    // before either throw, so a caller must not close it again.
    const bool bad = ferror(f) != 0;
    const int rc = fclose(f);
    const int err = errno;
    // A write error takes precedence over a failed close. It is reported as EIO because the errno
    // of the write that failed may have been overwritten since.
    if (bad)
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", algo.c_str(), path.c_str(), strerror(EIO)));
    if (rc != 0) throw RuntimeError(formatError("Failed to close file %s: %s\n", path.c_str(), strerror(err)));
}

// The per-sample and per-threshold header groups of the interval and gene summaries.
void sampleColumns(FILE* f, const SampleStats& stats, const AttributeValues& values, const std::vector<int>& thresholds) {
    // Writes five columns plus one per threshold for a sample. sampleCells must keep the same
    // number and order, and rows must walk their samples in this same order, or cells end up under
    // the wrong heading.
    for (const auto& [key, stat] : stats) {
        const std::string n = sampleName(key, values);
        const char* s = n.c_str();
        fprintf(f, "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3", s, s, s, s, s);
        for (int t : thresholds) fprintf(f, "\t%s_%%_above_%d", s, t);
    }
}

// The mean is passed in because the callers divide by different counts: finishTarget by the loci
// of the target, writeGeneSummary by the sample's own observations.
void sampleCells(FILE* f, const SampleDepthStat& s, double mean, const std::vector<int>& thresholds) {
    fprintf(f, "\t%ld\t%.2f\t%s\t%s\t%s", static_cast<long>(s.totalDepth), mean, quantileText(s, 0.25).c_str(),
            quantileText(s, 0.5).c_str(), quantileText(s, 0.75).c_str());
    for (int t : thresholds) fprintf(f, "\t%.1f", percentAbove(s, t));
}

}  // namespace

std::string CoverageMetrics::summaryFileName(int mask, const char* suffix) const {
    return outputPath + "." + partitionName(mask) + "_" + suffix;
}

void CoverageMetrics::finishTarget(const Target& target, const CoverageAccumulator& totals) {
    for (const auto& [mask, stats] : totals.samples) {
        std::vector<DepthHistogram>& istat = intervalStatistics[mask];
        // The first target seen for a mask fixes the number of histograms, one per sample; later
        // targets add to the same ones.
        if (istat.empty()) {
            istat.resize(stats.size());
            for (DepthHistogram& h : istat) h.reset(&binning);
        }
        std::vector<double> medians;
        for (const auto& [key, stat] : stats) medians.push_back(intervalMedian(stat));
        // After the descending sort, entry j is the median that at least j + 1 samples reach.
        // Medians 10, 30, 20 become 30, 20, 10, so 30 is counted in histogram 0, 20 in histogram 1
        // and 10 in histogram 2. The histograms therefore belong to ranks, not to particular
        // samples.
        std::sort(medians.begin(), medians.end(), std::greater<double>());
        for (size_t j = 0; j < medians.size() && j < istat.size(); ++j) {
            istat[j].counts[static_cast<size_t>(binning.binOf(static_cast<int>(medians[j])))] += 1;
            istat[j].observations += 1;
        }
        // Skips just the interval line; the gene totals after the loop are still updated.
        if (omit_interval_stat) continue;
        auto found = intervalSummaryFiles.find(mask);
        // The file is opened and its header written on the first target for this mask. The handle
        // is kept in the map, so later targets append their lines to it.
        if (found == intervalSummaryFiles.end()) {
            SummaryFile sf;
            sf.path = summaryFileName(mask, "interval_summary");
            sf.file = openSummary(name, sf.path);
            found = intervalSummaryFiles.emplace(mask, sf).first;
            fprintf(sf.file, "Target\ttotal_coverage\taverage_coverage");
            sampleColumns(sf.file, stats, attributeValues, covThresholds);
            fprintf(sf.file, "\n");
        }
        FILE* f = found->second.file;
        // Only the start is shifted by one, turning a zero-based half-open range into a one-based
        // inclusive one: start 99 and end 200 print as 100-200.
        fprintf(f, "%s:%u-%u\t%ld\t%.2f", target.contig.c_str(), target.start + 1, target.end,
                static_cast<long>(totals.totalDepth),
                static_cast<double>(totals.totalDepth) / static_cast<double>(totals.locusCount) + kEpsilon);
        for (const auto& [key, stat] : stats) {
            const double mean = stat.totalDepth == 0 ? 0.0
                                                     : static_cast<double>(stat.totalDepth) /
                                                           static_cast<double>(totals.locusCount) + kEpsilon;
            sampleCells(f, stat, mean, covThresholds);
        }
        fprintf(f, "\n");
    }
    if (!transcripts) return;
    std::vector<const int32_t*> found;
    // genes[0] collects the targets for which no overlap is found, so gene id n lives at index n +
    // 1.
    if (!transcripts->collectOverlaps(target.contig, static_cast<int32_t>(target.start),
                                      static_cast<int32_t>(target.end), found, overlapMultiple) ||
        found.empty()) {
        genes[0].add(totals);
        return;
    }
    // A target is added to the entry of every usable id returned, so its depth can count towards
    // several genes. Null, negative and out-of-range ids are passed over without falling back to
    // genes[0].
    for (const int32_t* id : found)
        if (id && *id >= 0 && static_cast<size_t>(*id) + 1 < genes.size()) genes[static_cast<size_t>(*id) + 1].add(totals);
}

void CoverageMetrics::writeSampleSummary() {
    if (omit_sample_stat) return;
    for (const auto& [mask, stats] : runTotals.samples) {
        const std::string path = summaryFileName(mask, "summary");
        FILE* f = openSummary(name, path);
        fprintf(f, "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3");
        for (int t : covThresholds) fprintf(f, "\t%%_bases_above_%d", t);
        fprintf(f, "\n");
        for (const auto& [key, stat] : stats) {
            // A sample without depth gets a plain 0.0 and skips the division. Otherwise the
            // divisor is the run's locus count, shared by the samples, so their means are
            // comparable.
            const double mean = stat.totalDepth == 0 ? 0.0
                                                     : static_cast<double>(stat.totalDepth) /
                                                           static_cast<double>(runTotals.locusCount) + kEpsilon;
            fprintf(f, "%s\t%ld\t%.2f\t%s\t%s\t%s", sampleName(key, attributeValues).c_str(),
                    static_cast<long>(stat.totalDepth), mean, quantileText(stat, 0.25).c_str(),
                    quantileText(stat, 0.5).c_str(), quantileText(stat, 0.75).c_str());
            for (int t : covThresholds) fprintf(f, "\t%.1f", percentAbove(stat, t));
            fprintf(f, "\n");
        }
        // The closing row has N/A for the quartiles and no threshold cells, so it is shorter than
        // the sample rows.
        fprintf(f, "%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", static_cast<long>(runTotals.totalDepth),
                static_cast<double>(runTotals.totalDepth) / static_cast<double>(runTotals.locusCount) + kEpsilon);
        closeSummary(name, f, path);
    }
}

void CoverageMetrics::writeSampleStatistics() {
    if (omit_sample_stat) return;
    for (const auto& [mask, stats] : runTotals.samples) {
        if (stats.empty()) continue;
        const std::string path = summaryFileName(mask, "statistics");
        FILE* f = openSummary(name, path);
        // The first sample supplies the bin edges and column count for the whole table, which
        // relies on the samples of a mask sharing one binning.
        const SampleDepthStat& first = stats.begin()->second;
        const DepthBinning& bins = first.binning ? *first.binning : binning;
        const int B = static_cast<int>(first.counts.size());
        fprintf(f, "Source_of_reads");
        // Names the bins by their lower and upper edges, the last one being open-ended. Three bins
        // give two bounded columns plus the "inf" column, matching the three raw counts in a row.
        for (int i = 1; i < B; ++i) fprintf(f, "\tfrom_%d_to_%d)", bins.edgeAt(i - 1), bins.edgeAt(i));
        fprintf(f, "\tfrom_%d_to_inf\n", bins.edgeAt(B - 1));
        for (const auto& [key, stat] : stats) {
            fprintf(f, "sample_%s", sampleName(key, attributeValues).c_str());
            for (int64_t c : stat.counts) fprintf(f, "\t%ld", static_cast<long>(c));
            fprintf(f, "\n");
        }
        closeSummary(name, f, path);
    }
}

void CoverageMetrics::writeCumulativeCoverage() {
    if (omit_locus_stat) return;
    for (const auto& [mask, hists] : runTotals.rankHistograms) {
        if (hists.empty()) continue;
        const std::string path = summaryFileName(mask, "cumulative_coverage_counts");
        FILE* f = openSummary(name, path);
        const DepthBinning& bins = hists[0].binning ? *hists[0].binning : binning;
        const size_t B = hists[0].counts.size();
        // The leading tab leaves the first header cell empty, above the row names.
        for (size_t i = 0; i < B; ++i) fprintf(f, "\tgte_%d", bins.edgeAt(static_cast<int>(i)));
        fprintf(f, "\n");
        for (size_t k = 1; k <= hists.size(); ++k) {
            fprintf(f, "NSamples_%lu", static_cast<unsigned long>(k));
            // Suffix sums turn counts per bin into counts at or above the bin's lower edge, which
            // is what the gte_ headings promise. Row k reads histogram k - 1.
            const std::vector<int64_t> s = suffixSums(hists[k - 1].counts);
            for (size_t i = 0; i < B && i < s.size(); ++i) fprintf(f, "\t%ld", static_cast<long>(s[i]));
            fprintf(f, "\n");
        }
        closeSummary(name, f, path);
    }
    for (const auto& [mask, stats] : runTotals.samples) {
        if (stats.empty()) continue;
        const std::string path = summaryFileName(mask, "cumulative_coverage_proportions");
        FILE* f = openSummary(name, path);
        const SampleDepthStat& first = stats.begin()->second;
        const DepthBinning& bins = first.binning ? *first.binning : binning;
        const size_t B = first.counts.size();
        for (size_t i = 0; i < B; ++i) fprintf(f, "\tgte_%d", bins.edgeAt(static_cast<int>(i)));
        fprintf(f, "\n");
        for (const auto& [key, stat] : stats) {
            fprintf(f, "%s", sampleName(key, attributeValues).c_str());
            const std::vector<int64_t> s = suffixSums(stat.counts);
            // s[0] is the sum over all bins, so the row is a share of the sample's counted loci
            // and starts at 1.00: counts 2, 3, 5 print 1.00, 0.80, 0.50.
            for (size_t i = 0; i < B && i < s.size(); ++i)
                fprintf(f, "\t%.2f", static_cast<double>(s[i]) / static_cast<double>(s[0]));
            fprintf(f, "\n");
        }
        closeSummary(name, f, path);
    }
}

void CoverageMetrics::writeIntervalStatistics() {
    if (omit_interval_stat) return;
    for (const auto& [mask, hists] : intervalStatistics) {
        if (hists.empty()) continue;
        const std::string path = summaryFileName(mask, "interval_statistics");
        FILE* f = openSummary(name, path);
        const DepthBinning& bins = hists[0].binning ? *hists[0].binning : binning;
        const size_t B = hists[0].counts.size();
        for (size_t i = 0; i < B; ++i) fprintf(f, "\tdepth>=%d", bins.edgeAt(static_cast<int>(i)));
        fprintf(f, "\n");
        for (size_t k = 1; k <= hists.size(); ++k) {
            fprintf(f, "At_least_%lu_samples", static_cast<unsigned long>(k));
            // The histograms hold the k-th highest median per target, so a suffix sum is the
            // number of targets where at least k samples have a median in that bin or above.
            for (int64_t v : suffixSums(hists[k - 1].counts)) fprintf(f, "\t%ld", static_cast<long>(v));
            fprintf(f, "\n");
        }
        closeSummary(name, f, path);
    }
}

void CoverageMetrics::writeGeneSummary() {
    if (!transcripts || genes.empty()) return;
    std::map<int, SummaryFile> files;
    try {
        // genes[0] decides which masks get a file and which sample columns they have, so it must
        // hold the samples even when no target fell outside the genes. A mask found only in
        // another gene is skipped below.
        for (const auto& [mask, stats] : genes[0].samples) {
            SummaryFile sf;
            sf.path = summaryFileName(mask, "gene_summary");
            sf.file = openSummary(name, sf.path);
            // Stored before anything is written, so that the catch block can close this file if a
            // later open throws.
            files.emplace(mask, sf);
            fprintf(sf.file, "Gene\ttotal_coverage\taverage_coverage");
            sampleColumns(sf.file, stats, attributeValues, covThresholds);
            fprintf(sf.file, "\n");
        }
        for (const GeneCoverage& g : genes) {
            for (const auto& [mask, stats] : g.samples) {
                auto it = files.find(mask);
                if (it == files.end()) continue;
                FILE* f = it->second.file;
                const double mean = g.totalDepth == 0 ? 0.0
                                                      : static_cast<double>(g.totalDepth) /
                                                            static_cast<double>(g.locusCount) + kEpsilon;
                fprintf(f, "%s\t%ld\t%.2f", g.name, static_cast<long>(g.totalDepth), mean);
                for (const auto& [key, stat] : stats) {
                    // The divisor is the sample's observations, not the gene's locus count as in
                    // the gene mean above. A sample without depth gets kEpsilon, which prints as
                    // 0.00.
                    const double smean = stat.totalDepth == 0 ? kEpsilon
                                                              : static_cast<double>(stat.totalDepth) /
                                                                    static_cast<double>(stat.observations) + kEpsilon;
                    sampleCells(f, stat, smean, covThresholds);
                }
                fprintf(f, "\n");
            }
        }
    } catch (...) {
        // Plain fclose is used because closeSummary can throw, which would replace the error being
        // passed on and leave the remaining files open.
        for (auto& [mask, sf] : files) fclose(sf.file);
        throw;
    }
    // One failed close must not keep the other files from being closed, so the first message is
    // held back and thrown after the loop; later ones are dropped.
    std::string first;
    for (auto& [mask, sf] : files) {
        try {
            closeSummary(name, sf.file, sf.path);
        } catch (const Exception& e) {
            if (first.empty()) first = e.what();
        }
    }
    if (!first.empty()) throw RuntimeError(first);
}
