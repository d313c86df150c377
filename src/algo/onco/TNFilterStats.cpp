/*
 * Turns the error probabilities of ALT alleles into a filtering threshold, then estimates how many
 * calls made with it are right or wrong. Learning gathers probabilities per contig, merges the
 * copies and picks the threshold from one ascending list; prediction adds each record to running
 * totals and to two sums per filter, which are merged and written as a table. An error probability
 * p counts as p of a false call and 1 - p of a true one, so all counts are expected values. The
 * slot sums must be moved into the per-filter map before merging or writing, since both read only
 * that map. A separate reader loads the caller's statistics file.
 */
#include "algo/onco/TNFilterStats.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>

#include "algo/onco/TNFilter.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"

void ThresholdSelector::merge(const ThresholdSelector& other, const std::vector<Contig>& contigs)
{
    for (const Contig& c : contigs) {
        // A contig without a name is looked up under the empty string. Entries of other whose
        // contig is not in the list are left out.
        auto it = other.probabilities.find(c.name ? c.name : "");
        if (it == other.probabilities.end())
            continue;
        auto& mine = probabilities[it->first];
        mine.insert(mine.end(), it->second.begin(), it->second.end());
    }
}

// Tries each prefix of the ascending list as the set of passing alleles and keeps the one with the
// best F-score. With p = {0.1, 0.2, 0.9} and b = 1 the scores are about 0.64, 0.89 and 0.75, so
// the result is 0.2. An empty list gives 0.
double ThresholdSelector::fScoreThreshold(const std::vector<double>& p, double b)
{
    const size_t n = p.size();
    if (n == 0)
        return 0;
    double tp = 0, fp = 0, fn = 0;
    // Before any allele passes, all expected true variants are missed; the loop then moves them
    // from fn to tp one by one.
    for (double v : p)
        fn += 1 - v;
    const double b2 = b * b;
    double best = 0;
    long bestIndex = -1;
    for (size_t k = 0; k < n; ++k) {
        tp += 1 - p[k];
        fn -= 1 - p[k];
        fp += p[k];
        const double f = (1 + b2) * tp / ((1 + b2) * tp + b2 * fn + fp);
        // On a tie the longer prefix wins, giving the more permissive threshold.
        if (f >= best) {
            best = f;
            bestIndex = (long)k;
        }
    }
    if (bestIndex < 0)
        return 0;
    // When passing everything scores best, the limit is 1.0 rather than the largest value seen.
    if (bestIndex == (long)n - 1)
        return 1.0;
    return p[bestIndex];
}

// Returns the last value at which the mean of the prefix, its expected false positive rate, is
// still within m. In ascending order that mean never falls, so the first excess ends the search.
// With p = {0.01, 0.05, 0.3} and m = 0.1 the means are 0.01, 0.03 and 0.12, giving 0.05. If the
// first value is already too large the result is 0; if none is, or the list is empty, 1.0.
double ThresholdSelector::precisionThreshold(const std::vector<double>& p, double m)
{
    double sum = 0;
    for (size_t k = 0; k < p.size(); ++k) {
        sum += p[k];
        if (sum / (k + 1) > m)
            return k == 0 ? 0 : p[k - 1];
    }
    return 1.0;
}

void ThresholdSelector::sortProbabilities(std::vector<double>& values, thread_coop* pool)
{
    const int threads = pool ? pool->thread_count() : 1;
    // Without NaN or -0, values that compare equal have the same bits, so any sort gives the list std::sort gives.
    const bool plain = std::none_of(values.begin(), values.end(), [](double v) {
        return std::isnan(v) || (v == 0 && std::signbit(v));
    });
    if (threads <= 1 || values.size() < (1u << 16) || !plain) {
        std::sort(values.begin(), values.end());
        return;
    }
    const size_t parts = (size_t)threads;
    std::vector<size_t> bounds(parts + 1);
    // Integer division spreads the remainder: 100000 values in 3 parts give the bounds 0, 33333,
    // 66666 and 100000.
    for (size_t k = 0; k <= parts; ++k)
        bounds[k] = values.size() * k / parts;
    std::vector<std::future<void>> futures;
    for (size_t k = 0; k < parts; ++k)
        futures.push_back(thread_coop::submit(pool, [&values, &bounds, k]() {
            std::sort(values.begin() + bounds[k], values.begin() + bounds[k + 1]);
        }));
    // The tasks refer to values and bounds in place, so all must finish before merging starts.
    thread_coop::wait_all(pool, futures);
    // Neighbouring parts merged pairwise until one is left.
    for (size_t width = 1; width < parts; width *= 2) {
        futures.clear();
        // A part without a right neighbour waits for a wider round. With 3 parts, width 1 merges
        // parts 0 and 1, then width 2 merges that pair with part 2, the end being clipped to the
        // last bound.
        for (size_t k = 0; k + width < parts; k += 2 * width) {
            const size_t first = bounds[k], middle = bounds[k + width], last = bounds[std::min(parts, k + 2 * width)];
            futures.push_back(thread_coop::submit(pool, [&values, first, middle, last]() {
                std::inplace_merge(values.begin() + first, values.begin() + middle, values.begin() + last);
            }));
        }
        thread_coop::wait_all(pool, futures);
    }
}

void ThresholdSelector::chooseThreshold(const std::vector<Contig>& contigs, thread_coop* pool)
{
    // With nothing recorded, the current threshold stays. It also stays for a strategy other than
    // 1 or 2, which is how the constant threshold works.
    if (probabilities.empty())
        return;
    std::vector<double> all;
    for (const Contig& c : contigs) {
        auto it = probabilities.find(c.name ? c.name : "");
        if (it == probabilities.end())
            continue;
        // By position, equal positions in arrival order: the order the sort below starts from stays the same
        // however the entries arrived.
        std::vector<std::pair<Locus, double>>& entries = it->second;
        auto byPosition = [](const std::pair<Locus, double>& a, const std::pair<Locus, double>& b) {
            return a.first < b.first;
        };
        if (!std::is_sorted(entries.begin(), entries.end(), byPosition))
            std::stable_sort(entries.begin(), entries.end(), byPosition);
        for (const auto& e : entries)
            all.push_back(e.second);
    }
    sortProbabilities(all, pool);
    if (strategy == 1)
        threshold = fScoreThreshold(all, fScoreBeta);
    else if (strategy == 2)
        threshold = precisionThreshold(all, maxFpRate);
}

void FilteringStats::countPassed(const std::vector<double>& e, double thr)
{
    for (double v : e) {
        // A value equal to the threshold passes. With e = {0.1, 0.7} and thr = 0.5, one allele
        // passes, adding 0.1 false and 0.9 true positives, and the other adds 0.3 false negatives.
        if (v > thr) {
            falseNegatives += 1 - v;
        } else {
            ++passed;
            falsePositives += v;
            truePositives += 1 - v;
        }
    }
}

void FilteringStats::record(const std::vector<double>& e, const std::vector<std::vector<double>*>& slots,
                            const std::vector<std::string>& names, double thr)
{
    countPassed(e, thr);
    // Only the address is kept, so names must outlive the call to addSlotSums.
    slotNames = &names;
    if (slotUsed.size() < slots.size()) {
        slotUsed.resize(slots.size(), 0);
        slotSums.resize(2 * slots.size(), 0.0);
    }
    for (size_t k = 0; k < slots.size(); ++k) {
        if (!slots[k])
            continue;
        const std::vector<double>& p = *slots[k];
        double* sums = slotSums.data() + 2 * k;
        for (size_t i = 0; i < p.size() && i < e.size(); ++i) {
            // The small margin blames a filter whose value equals the threshold despite rounding,
            // and the first test keeps zero values blameless when the threshold is 0.
            const bool blamed = p[i] > 1e-10 && p[i] > thr - 1e-10;
            // An allele rejected for other reasons says nothing about this filter. Otherwise a
            // blamed filter is charged the true variant it may have lost, and one that is not
            // blamed the error it let through.
            if (!blamed && e[i] > thr)
                continue;
            slotUsed[k] = 1;
            if (blamed)
                sums[1] += 1 - e[i];
            else
                sums[0] += p[i];
        }
    }
}

void FilteringStats::addSlotSums()
{
    for (size_t k = 0; k < slotUsed.size(); ++k) {
        if (!slotUsed[k])
            continue;
        std::vector<double>& mine = perFilter[(*slotNames)[k]];
        mine.resize(2, 0.0);
        mine[0] += slotSums[2 * k];
        mine[1] += slotSums[2 * k + 1];
    }
    // Clearing both lists makes a second call add nothing.
    slotUsed.clear();
    slotSums.clear();
}

void FilteringStats::record(const std::vector<double>& e, const std::map<TNFilter*, std::vector<double>>& outputs,
                            double thr)
{
    countPassed(e, thr);
    for (const auto& [filter, p] : outputs) {
        if (p.empty())
            continue;
        std::vector<double>* sums = nullptr;  // the filter's entry, made at its first contribution
        for (size_t i = 0; i < p.size() && i < e.size(); ++i) {
            const bool blamed = p[i] > 1e-10 && p[i] > thr - 1e-10;
            if (!blamed && e[i] > thr)
                continue;
            if (!sums) {
                // Entries of a std::map do not move, so the pointer stays valid while others are
                // added.
                sums = &perFilter[filter->name()];
                sums->resize(2, 0.0);
            }
            if (blamed)
                (*sums)[1] += 1 - e[i];
            else
                (*sums)[0] += p[i];
        }
    }
}

void FilteringStats::merge(const FilteringStats& other)
{
    passed += other.passed;
    truePositives += other.truePositives;
    falsePositives += other.falsePositives;
    falseNegatives += other.falseNegatives;
    // Sums still held in other's slots are not seen here. Reading two elements is sound because
    // each place that makes an entry sizes it to two.
    for (const auto& [name, sums] : other.perFilter) {
        std::vector<double>& mine = perFilter[name];
        mine.resize(2, 0.0);
        mine[0] += sums[0];
        mine[1] += sums[1];
    }
}

void FilteringStats::write(FILE* out, double threshold) const
{
    // The expected number of real variants, passed or not; it is the denominator of sensitivity
    // and FNR. Zero denominators print as 0.
    const double called = truePositives + falseNegatives;
    fprintf(out, "#<METADATA>threshold=%.3f\n", threshold);
    fprintf(out, "#<METADATA>fdr=%.3f\n", passed == 0 ? 0.0 : falsePositives / passed);
    fprintf(out, "#<METADATA>sensitivity=%.3f\n", called == 0 ? 0.0 : truePositives / called);
    fprintf(out, "filter\tFP\tFDR\tFN\tFNR\n");
    for (const auto& [name, sums] : perFilter) {
        if (sums[0] + sums[1] < 1e-10)
            continue;
        fprintf(out, "%s\t%.2f\t%.2f\t%.2f\t%.2f\n", name.c_str(), sums[0], passed == 0 ? 0.0 : sums[0] / passed,
                sums[1], called == 0 ? 0.0 : sums[1] / called);
    }
}

std::map<std::string, std::string> readCallerStats(const std::string& algoName, const std::string& path)
{
    FILE* in = fopen(path.c_str(), "r");
    if (!in)
        throw InvalidArgument(algoName + ": cannot open file " + path + ", " + strerror(errno));
    std::map<std::string, std::string> stats;
    char* buffer = nullptr;
    size_t size = 0;
    bool first = true;
    for (ssize_t n; (n = getline(&buffer, &size, in)) >= 0;) {
        if (first) {
            first = false;
            continue;
        }
        std::string line(buffer, (size_t)n);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        const size_t tab = line.find('\t');
        // Lines without a tab are skipped. Only the first tab splits, so later ones stay in the
        // value.
        if (tab == std::string::npos)
            continue;
        stats.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    free(buffer);
    if (fclose(in) != 0)
        throw RuntimeError(formatError("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
    return stats;
}
