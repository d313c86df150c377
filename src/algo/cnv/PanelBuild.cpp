// Panel-of-normals creation: the low-median target filter, the quality-control pass that drops samples uneven
// within a contig, and the final filters and normalisation of the matrix the panel is decomposed from.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "algo/cnv/PanelOfNormals.h"
#include "base/Exception.h"

namespace cnv {

namespace {

// Tiny leftovers count as zero too, so the zero filters and the imputation agree on which cells
// are empty.
bool isZero(double x) { return std::fabs(x) < 1e-10; }

// Four significant digits below 1, three decimals otherwise.
double roundValue(double x) {
    // 0.0123456 is scaled by 100 to 1.23456, rounded to 1.235 and scaled back to 0.01235, while
    // 12.34567 becomes 12.346. The lower bound also keeps zero and negative values out of the
    // loop, which would never end for them.
    if (x > 1e-10 && x < 1) {
        int k = 0;
        while (x < 1) {
            x *= 10;
            ++k;
        }
        return std::round(x * 1000) / 1000 / std::pow(10.0, k);
    }
    return std::round(x * 1000) / 1000;
}

}  // namespace

// Changes w in place: rounds the values, drops targets whose median is below the p-th percentile
// of all target medians, and divides each remaining row by its median. The returned factors are
// those divisors, in the order of the remaining rows.
std::vector<double> removeLowMedianTargets(TargetWeightMatrix* w, double p) {
    for (int i = 0; i < w->nRows; ++i)
        for (int j = 0; j < w->nCols; ++j) w->set(i, j, roundValue(w->get(i, j)));
    w->calcMedians("all");
    std::vector<double> medians = w->rowMedians;
    // percentile works on a copy here, because medians must stay in row order for the loop below.
    const double threshold = percentile(medians.data(), (int)medians.size(), false, p);
    if (cnvDebugLevel) {
        fprintf(stderr, "Column medians: ");
        for (double m : w->colMedians) fprintf(stderr, "%g, ", m);
        fprintf(stderr, "\n");
        fprintf(stderr, "Removing targets with low medians (threshold = %g).\n", threshold);
    }
    std::vector<int> removed;
    for (int i = 0; i < w->nRows; ++i) {
        // The relative margin keeps targets that miss the threshold only by rounding: with a
        // threshold of 0.5, a median of 0.499999 stays and 0.49999 goes. If median and threshold
        // are both 0 the quotient is NaN, the comparison is false and the target stays.
        if ((medians[(size_t)i] - threshold) / threshold < -1e-5) {
            if (cnvDebugLevel > 1) fprintf(stderr, "Remove target #%d with median = %g.\n", i, medians[(size_t)i]);
            removed.push_back(i);
        }
    }
    const unsigned long before = (unsigned long)w->nRows;
    w->removeRows(removed);
    fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
            (unsigned long)removed.size(), before, threshold);
    if (w->nRows == 0) throw RuntimeError("All target probes are removed. Cannot perform CNV PoN creation. Exiting.");
    // The medians are read after the removal and indexed by the new row numbers, so this depends
    // on removeRows keeping rowMedians in step with the rows.
    std::vector<double> factors = w->rowMedians;
    for (int i = 0; i < w->nRows; ++i) {
        const double m = factors[(size_t)i];
        // A row whose median is 0 is set to zeros as a whole instead of being divided by 0.
        for (int j = 0; j < w->nCols; ++j) w->rows[(size_t)i][j] = m == 0 ? 0 : w->rows[(size_t)i][j] / m;
    }
    // The rows were written directly, so the stored medians no longer describe them and both flags
    // must be cleared by hand.
    w->rowMediansValid = w->colMediansValid = false;
    return factors;
}

// Works in place, and the order of the steps matters. Samples full of zeros leave first, so they
// don't count against the targets, and zeros must be filled in before the logarithm, which would
// turn them into minus infinity. The percentile arguments run from 0 to 100.
void TargetWeightMatrix::filterAndNormalize(double maxZeroSamplePercentile, double maxZeroTargetPercentile,
                                            double outlierMedianSamplePercentile, double truncatePercentile) {
    // 1. samples with too many zeros
    {
        // The limit is rounded up and may itself be reached: 30 targets at 5 percent give 1.5, so
        // 2 zeros are allowed and a sample with 3 is removed.
        const int maxZeros = (int)std::ceil(nRows * maxZeroSamplePercentile / 100);
        if (cnvDebugLevel) fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
        const int tested = nCols;
        int removed = 0;
        // pos counts the original samples and j the current column. After a removal the next
        // sample sits at the same j, so j advances only when a sample is kept.
        for (int j = 0, pos = 0; pos < tested; ++pos) {
            int zeros = 0;
            for (int i = 0; i < nRows; ++i) zeros += isZero(rows[(size_t)i][j]);
            if (zeros > maxZeros) {
                if (cnvDebugLevel > 1) fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", pos, zeros);
                removeColumn(j);
                ++removed;
            } else {
                ++j;
            }
        }
        fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", removed, tested, maxZeros);
        if (nCols == 0) throw RuntimeError("All samples are removed. Cannot perform CNV PoN creation. Exiting.");
    }
    // 2. targets with too many zeros
    {
        // nCols is already the reduced count from step 1, so the limit follows the samples still
        // present.
        const int maxZeros = (int)std::ceil(nCols * maxZeroTargetPercentile / 100);
        if (cnvDebugLevel) fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
        // Row numbers are collected first and removed in one call, so that i keeps its meaning
        // during the scan.
        std::vector<int> removed;
        for (int i = 0; i < nRows; ++i) {
            int zeros = 0;
            for (int j = 0; j < nCols; ++j) zeros += isZero(rows[(size_t)i][j]);
            if (zeros > maxZeros) {
                if (cnvDebugLevel > 1) fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", i, zeros);
                removed.push_back(i);
            }
        }
        const int tested = nRows;
        removeRows(removed);
        fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", (int)removed.size(), tested,
                maxZeros);
        if (nRows == 0) throw RuntimeError("All target probes are removed. Cannot perform CNV PoN creation. Exiting.");
    }
    // 3. samples with extreme medians
    {
        calcMedians("column");
        // The copy is indexed by original sample position and stays fixed while columns are
        // removed, so every sample is judged by the same bounds.
        std::vector<double> medians = colMedians;
        const double low = percentile(medians.data(), nCols, false, outlierMedianSamplePercentile);
        // Samples lying exactly on a bound stay. With 10 samples and 2.5 percent the positions are
        // 0.275 and 10.725, which select the smallest and largest median, so none is removed.
        const double high = percentile(medians.data(), nCols, false, 100 - outlierMedianSamplePercentile);
        if (cnvDebugLevel) fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", low, high);
        const int tested = nCols;
        int removed = 0;
        for (int pos = 0, j = 0; pos < tested; ++pos) {
            const double m = medians[(size_t)pos];
            if (m < low || m > high) {
                if (cnvDebugLevel > 1)
                    fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", pos,
                            (size_t)j < sampleNames.size() ? sampleNames[(size_t)j] : "", m);
                removeColumn(j);
                ++removed;
            } else {
                ++j;
            }
        }
        fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", removed, tested, high, low);
        if (nCols == 0) throw RuntimeError("All samples are removed. Cannot perform CNV PoN creation. Exiting.");
    }
    // 4. imputation of zeros by the row's non-zero median
    {
        if (cnvDebugLevel) fprintf(stderr, "Impute the elements of zero values with non-zero sample median.\n");
        int imputed = 0;
        std::vector<int> empty;
        std::vector<double> nonZero;
        for (int i = 0; i < nRows; ++i) {
            double* row = rows[(size_t)i];
            nonZero.clear();
            for (int j = 0; j < nCols; ++j)
                if (!isZero(row[j])) nonZero.push_back(row[j]);
            if ((int)nonZero.size() == nCols) continue;
            if (nonZero.empty()) {
                // Nothing to impute from: the row leaves the panel.
                if (cnvDebugLevel) fprintf(stderr, "Remove target #%d with no non-zero value.\n", i);
                empty.push_back(i);
                continue;
            }
            // Sorting nonZero leaves the row itself in order. A row 0 0.8 1.2 1.0 has the non-zero
            // median 1.0, which replaces the 0.
            const double m = median(nonZero.data(), (int)nonZero.size(), true);
            for (int j = 0; j < nCols; ++j)
                if (isZero(row[j])) {
                    if (cnvDebugLevel > 1) fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", i, j, row[j], m);
                    row[j] = m;
                    ++imputed;
                }
        }
        // Removal waits until the loop is over, since dropping rows earlier would shift the ones
        // still to be visited.
        removeRows(empty);
        rowMediansValid = colMediansValid = false;
        fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);
        if (nRows == 0) throw RuntimeError("All target probes are removed. Cannot perform CNV PoN creation. Exiting.");
    }
    // 5. truncation of outliers
    {
        // The bounds come from all cells pooled, not from single rows or samples. The count is
        // passed on as int, so the matrix must stay below 2^31 cells.
        std::vector<double> all;
        all.reserve((size_t)nRows * (size_t)nCols);
        for (int i = 0; i < nRows; ++i) all.insert(all.end(), rows[(size_t)i], rows[(size_t)i] + nCols);
        const double low = percentile(all.data(), (int)all.size(), false, truncatePercentile);
        const double high = percentile(all.data(), (int)all.size(), false, 100 - truncatePercentile);
        if (cnvDebugLevel) fprintf(stderr, "Truncate outlier elements (%g - %g).\n", low, high);
        int truncated = 0;
        for (int i = 0; i < nRows; ++i)
            for (int j = 0; j < nCols; ++j) {
                double& x = rows[(size_t)i][j];
                // With bounds 0.1 and 3, a 5 becomes 3 and a 0.02 becomes 0.1; values on a bound
                // don't count as truncated.
                const double to = x > high ? high : x < low ? low : x;
                if (to != x) {
                    if (cnvDebugLevel > 1) fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", i, j, x, to);
                    x = to;
                    ++truncated;
                }
            }
        rowMediansValid = colMediansValid = false;
        fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, high, low);
    }
    // 6. log2 of the ratio to the column median
    calcMedians("column");
    if (cnvDebugLevel) fprintf(stderr, "Normalize by column median and apply log_2.\n");
    // A cell equal to its column median becomes 0, double the median 1 and half of it -1.
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) rows[(size_t)i][j] = std::log2(rows[(size_t)i][j] / colMedians[(size_t)j]);
    rowMediansValid = colMediansValid = false;
    // 7. centring on the median of the column medians
    calcMedians("column");
    std::vector<double> medians = colMedians;
    // After step 6 an odd number of rows leaves each column median at 0. An even number can leave
    // it lower: middle ratios 0.5 and 1.5 average to 1, but their logarithms average to about
    // -0.21. One shift for the whole matrix keeps the differences between samples.
    const double M = median(medians.data(), nCols, true);
    if (cnvDebugLevel) fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", M);
    for (int i = 0; i < nRows; ++i)
        for (int j = 0; j < nCols; ++j) rows[(size_t)i][j] -= M;
    rowMediansValid = colMediansValid = false;
}

// Goes through stretches of consecutive targets and compares each sample's median in four parts of
// a stretch with the median of all samples there. Names are returned in the order of discovery,
// and each sample column is reported at most once.
std::vector<std::string> findSuspiciousSamples(const TangentNormalizationResult* r) {
    const RowMajorMatrix* tangent = r->tangent.get();
    const TargetWeightMatrix* input = r->input.get();
    if (input->sampleNames.size() != (size_t)tangent->nCols)
        throw InvalidArgument(
            "The number of targets in the input tangent normalization result does not match the number of samples");
    std::vector<std::string> result;
    std::vector<int> examined((size_t)tangent->nCols);
    for (int j = 0; j < tangent->nCols; ++j) examined[(size_t)j] = j;
    const int T = (int)input->targets.size();
    // Must come before targets[0] is read. A single target also gives an empty result, because the
    // loop starts at 1.
    if (T == 0) return result;
    int s = 0;
    const char* c = input->targets[0]->contig;
    std::vector<double> values, scratch;
    for (int i = 1; i < T; ++i) {
        const bool last = i == T - 1;
        if (!last && strcmp(input->targets[(size_t)i]->contig, c) == 0) continue;
        const int end = last ? i + 1 : i;
        const int L = end - s;
        if (L < 4) continue;
        values.clear();
        for (int row = s; row < end; ++row)
            for (int j = 0; j < tangent->nCols; ++j) values.push_back(std::pow(2.0, tangent->get(row, j)));
        // The tangent values are log2 ratios, so they are raised back to linear scale first. The
        // pool includes samples already reported, which keeps the baseline independent of earlier
        // finds.
        const double b = median(values.data(), (int)values.size(), true);
        std::set<int> found;
        for (int j : examined) {
            scratch.clear();
            for (int row = s; row < end; ++row) scratch.push_back(std::pow(2.0, tangent->get(row, j)));
            for (int t = 0; t < 4; ++t) {
                // Each part holds L / 4 targets: with L = 10 the parts start at 0, 2, 5 and 7 and
                // hold 2 each, so offsets 4 and 9 are not looked at.
                const double q = median(scratch.data() + (t * L) / 4, L / 4);
                // Deviation counts in both directions: against a baseline of 1.0, a part at 0.86
                // is reported and one at 1.1 is not. The first hit ends the test for this sample.
                if (std::fabs(q - b) >= 0.12) {
                    fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n",
                            j, input->sampleNames[(size_t)j], c, q - b, 0.12);
                    result.push_back(input->sampleNames[(size_t)j]);
                    found.insert(j);
                    break;
                }
            }
        }
        // Erasing inside the loop above would invalidate its iteration, so the finds are gathered
        // in found and dropped here.
        examined.erase(std::remove_if(examined.begin(), examined.end(), [&](int j) { return found.count(j) > 0; }),
                       examined.end());
        s = i;
        c = input->targets[(size_t)i]->contig;
    }
    return result;
}

}  // namespace cnv
