/*
 * Samples posterior distributions of a copy-ratio mean and a minor allele fraction for each
 * segment, merges neighbours whose posteriors agree, and prints the results as three tables. The
 * two chain classes share a pattern: initialize sets the starting state and slice widths, runMCMC
 * updates one block of parameters at a time given the latest values of the others, and the kept
 * draws are summarised per column. ACNVModeller passes its segment list to both, so index s means
 * the same segment in the list, the samples and the summaries. A merge shortens only
 * ACNVModeller's own list and summaries, so fit must run again before writeModelledSegments.
 */
#include "algo/cnv/ACNVModeller.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/Segments.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"

using cnv::PosteriorSummary;

namespace {

// Stands for the parameter of a segment that has no data, so that the segment keeps its place in
// every vector.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The summary of one column of a samples x segments table.
std::vector<PosteriorSummary> columnSummaries(const std::vector<std::vector<double>>& samples, size_t columns,
                                              double alpha) {
    std::vector<PosteriorSummary> out;
    // One buffer is refilled for each segment. Every row must hold at least `columns` entries,
    // which holds because the samplers push a value even for segments without data.
    std::vector<double> column;
    for (size_t s = 0; s < columns; ++s) {
        column.clear();
        for (const std::vector<double>& row : samples) column.push_back(row[s]);
        out.push_back(cnv::summarizePosterior(column, alpha));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Copy-ratio modeller

void CopyRatioModeller::initialize(const std::vector<ACNVSegment>& list) {
    // Rebuilds all state from the list, so a modeller can be initialised again after a merge
    // without carrying over old samples.
    segments = list;
    numTargets = 0;
    segmentMeans.clear();
    outlierIndicators.clear();
    segmentValues.clear();
    // Starting extremes that lie beyond the expected values, so the first value seen replaces
    // both. The final range bounds the segment means and sets the outlier density.
    minValue = 2147483647.0;
    maxValue = -2147483647.0;
    std::vector<double> means, variances;
    std::vector<double> all;
    for (const ACNVSegment& s : segments) {
        std::vector<double> values;
        // The range is half-open, and the values are copied. A segment without targets still gets
        // an empty row, which keeps segmentValues aligned with segments.
        if (s.cnvSegments && s.nTargets > 0)
            values.assign(s.cnvSegments->values.begin() + s.targetFirst, s.cnvSegments->values.begin() + s.targetEnd);
        double sum = 0;
        for (double v : values) {
            ++numTargets;
            if (v < minValue) minValue = v;
            if (v > maxValue) maxValue = v;
            sum += v;
        }
        const double n = (double)values.size();
        const double mean = values.empty() ? kNaN : sum / n;
        double s1 = 0, s2 = 0;
        for (double v : values) {
            s1 += v - mean;
            s2 += (v - mean) * (v - mean);
        }
        means.push_back(mean);
        // The s1 term would be zero in exact arithmetic and only corrects rounding in the mean.
        // Values 1, 2, 3 give mean 2, s2 = 2, s1 = 0 and variance 2 / 2 = 1. With fewer than two
        // values the result is not usable, and the averaging below passes over it.
        variances.push_back((s2 - s1 * s1 / n) / (n - 1));
        all.insert(all.end(), values.begin(), values.end());
        outlierIndicators.emplace_back(values.size(), false);
        segmentValues.push_back(std::move(values));
    }
    // The mean of the segment variances that exist (two values or more); without any, the pooled variance.
    double total = 0;
    // The average is unweighted: a segment of two values counts as much as one of two hundred.
    // Variance within segments is preferred to the pooled one because the latter also contains the
    // differences between segment means.
    int counted = 0;
    for (size_t k = 0; k < variances.size(); ++k)
        if (segmentValues[k].size() >= 2) {
            total += variances[k];
            ++counted;
        }
    if (counted > 0) {
        initialVariance = total / counted;
    } else if (all.size() >= 2) {
        double sum = 0;
        for (double v : all) sum += v;
        const double mean = sum / (double)all.size();
        double s2 = 0;
        for (double v : all) s2 += (v - mean) * (v - mean);
        initialVariance = s2 / (double)(all.size() - 1);
    } else {
        initialVariance = 1.0;
    }
    varianceWidth = std::sqrt(2 * initialVariance / numTargets) / 10;
    // Roughly the standard error of the mean of an average-sized segment: variance 0.04, 10
    // segments and 1000 targets give sqrt(0.04 * 10 / 1000) = 0.02.
    meanWidth = std::sqrt(initialVariance * (double)segments.size() / numTargets);
    // Log density of a uniform distribution over the observed range; a range of 4 gives -log(4),
    // about -1.386.
    logOutlierDensity = -std::log(maxValue - minValue);
    variance = initialVariance;
    segmentMeans = means;
    outlierProbability = 0.05;
    segmentMeanSamples.clear();
    outlierIndicatorSamples.clear();
    varianceSamples.clear();
    outlierProbabilitySamples.clear();
}

// Gaussian log likelihood of all values not flagged as outliers, as a function of the variance x.
// The constant with 2 pi is dropped because slice sampling needs the density only up to a factor,
// but the log(x) term must stay since it varies with x. One value with d = 0.2 at x = 0.04 adds
// -0.5 + 1.609 = 1.109.
double CopyRatioModeller::logConditionalVariance(double x) const {
    double total = 0;
    for (size_t s = 0; s < segmentValues.size(); ++s)
        for (size_t k = 0; k < segmentValues[s].size(); ++k) {
            if (outlierIndicators[s][k]) continue;
            const double d = segmentValues[s][k] - segmentMeans[s];
            total += -(d * d) / (2 * x) - 0.5 * std::log(x);
        }
    return total;
}

// Here the variance is fixed, so its log term is a constant and is left out. If all values of the
// segment are flagged, the result is 0 everywhere and the mean is drawn from a flat density
// between minValue and maxValue.
double CopyRatioModeller::logConditionalMean(double x, unsigned long s) const {
    double total = 0;
    for (size_t k = 0; k < segmentValues[s].size(); ++k) {
        if (outlierIndicators[s][k]) continue;
        const double d = segmentValues[s][k] - x;
        total += -(d * d) / (2 * variance);
    }
    return total;
}

// The lower bound above zero keeps the division and the logarithm in logConditionalVariance
// finite.
double CopyRatioModeller::sampleVariance(JavaUtil::Random& random) {
    return cnv::sliceSample(random, [this](double x) { return logConditionalVariance(x); }, 1e-10, 10, variance,
                            varianceWidth);
}

// The prior is Beta(5, 95), so with k flagged values the conditional is Beta(5 + k, 95 +
// numTargets - k), drawn by inverting its distribution function at one uniform number. With k = 10
// of 900 targets this is Beta(15, 985), whose mean is 0.015.
double CopyRatioModeller::sampleOutlierProbability(JavaUtil::Random& random) {
    int k = 0;
    for (const std::vector<bool>& flags : outlierIndicators)
        for (bool f : flags) k += f;
    const double u = random.nextDouble();
    return boost::math::ibeta_inv(5.0 + k, 95.0 + numTargets - k, u);
}

// Given the variance and the flags, the segment means are independent, so each is updated from its
// own values, starting at its current mean.
std::vector<double> CopyRatioModeller::sampleSegmentMeans(JavaUtil::Random& random) {
    std::vector<double> out;
    for (size_t s = 0; s < segmentValues.size(); ++s) {
        // An empty segment takes no random numbers, and its NaN never enters a likelihood because
        // there are no values to loop over.
        if (segmentValues[s].empty()) {
            out.push_back(kNaN);
            continue;
        }
        out.push_back(cnv::sliceSample(random, [this, s](double x) { return logConditionalMean(x, s); }, minValue,
                                       maxValue, segmentMeans[s], meanWidth));
    }
    return out;
}

// Draws each flag from the ratio of two weighted densities: uniform for an outlier, Gaussian
// around the segment mean otherwise. With outlier probability 0.05, range 4 and variance 0.04, the
// outlier weight is 0.0125. A value on the mean has Gaussian weight 1.895 and is flagged with
// probability about 0.007; one at distance 1 is flagged with probability about 0.999.
std::vector<std::vector<bool>> CopyRatioModeller::sampleOutlierIndicators(JavaUtil::Random& random) {
    // 1 / ln(10), which turns natural logarithms into the base-10 ones that normalizeFromLog10
    // takes.
    const double L10 = 0.4342944819032518;
    const double o = (std::log(outlierProbability) + logOutlierDensity) * L10;
    // Unlike in the slice updates, the full normalising constant is needed, because this density
    // is weighed against a different one.
    const double b = std::log(1 - outlierProbability) - 0.5 * std::log(2 * M_PI * variance);
    std::vector<std::vector<bool>> out;
    for (size_t s = 0; s < segmentValues.size(); ++s) {
        std::vector<bool> flags;
        for (double v : segmentValues[s]) {
            const double d = v - segmentMeans[s];
            double pair[2] = {o, (b - d * d / (2 * variance)) * L10};
            normalizeFromLog10(pair, pair + 2, false, false);
            // An undefined probability counts as "not an outlier". The uniform number is drawn
            // regardless, so the number of draws per sweep from this method depends only on the
            // number of values.
            const double p = std::isnan(pair[0]) ? 0 : pair[0];
            const double u = random.nextDouble();
            flags.push_back(p > u);
        }
        out.push_back(std::move(flags));
    }
    return out;
}

// The initial state counts as sample 0, so numSamples = 100 with numBurnin = 25 runs 99 sweeps and
// keeps 75, those with i from 25 to 99. The order of the four updates matters for reproducing
// results: each one uses the values just drawn and advances the shared generator.
void CopyRatioModeller::runMCMC(JavaUtil::Random& random, int numSamples, int numBurnin) {
    for (int i = 1; i < numSamples; ++i) {
        variance = sampleVariance(random);
        outlierProbability = sampleOutlierProbability(random);
        segmentMeans = sampleSegmentMeans(random);
        outlierIndicators = sampleOutlierIndicators(random);
        if (i >= numBurnin) {
            varianceSamples.push_back(variance);
            outlierProbabilitySamples.push_back(outlierProbability);
            segmentMeanSamples.push_back(segmentMeans);
            outlierIndicatorSamples.push_back(outlierIndicators);
        }
    }
}

// Needs a runMCMC that kept at least one sweep, thus numBurnin below numSamples and numSamples
// above 1.
std::vector<PosteriorSummary> CopyRatioModeller::getSegmentMeansPosteriorSummaries(double alpha) const {
    if (segmentMeanSamples.empty()) throw InvalidArgument("Cannot get posterior for zero-length dataset.");
    return columnSummaries(segmentMeanSamples, segmentValues.size(), alpha);
}

PosteriorSummary CopyRatioModeller::getVariancePosteriorSummary(double alpha) const {
    return cnv::summarizePosterior(varianceSamples, alpha);
}

PosteriorSummary CopyRatioModeller::getOutlierProbabilityPosteriorSummary(double alpha) const {
    return cnv::summarizePosterior(outlierProbabilitySamples, alpha);
}

// ---------------------------------------------------------------------------------------------------------------
// Allele-fraction modeller

void AllelicFractionModeller::initialize(const std::vector<ACNVSegment>& list, AllelicFraction* m) {
    segments = list;
    model = m;
    // The fit must come first: its estimates are both the start of the chain and the points around
    // which the slice widths are measured.
    model->fitParameters();
    meanBias = model->meanBias;
    biasVariance = model->biasVariance;
    outlierProbability = model->outlierProbability;
    minorFractions = model->minorFractions;
    // Each width is estimated along one parameter while the others stay at their fitted values.
    meanBiasWidth = cnv::estimateSliceWidth(
        [&](double x) { return model->logLikelihood(x, biasVariance, outlierProbability); }, meanBias);
    biasVarianceWidth = cnv::estimateSliceWidth(
        [&](double x) { return model->logLikelihood(meanBias, x, outlierProbability); }, biasVariance);
    outlierProbabilityWidth = cnv::estimateSliceWidth(
        [&](double x) { return model->logLikelihood(meanBias, biasVariance, x); }, outlierProbability);
    minorFractionWidths.clear();
    for (size_t s = 0; s < segments.size(); ++s)
        minorFractionWidths.push_back(cnv::estimateSliceWidth(
            [&](double x) { return model->segmentLogLikelihood((int)s, meanBias, biasVariance, outlierProbability, x); },
            minorFractions[s]));
    meanBiasSamples.clear();
    biasVarianceSamples.clear();
    outlierProbabilitySamples.clear();
    minorFractionSamples.clear();
}

double AllelicFractionModeller::sampleMeanBias(JavaUtil::Random& random) {
    return cnv::sliceSample(
        random, [this](double x) { return model->logLikelihood(x, biasVariance, outlierProbability); }, 0, 5, meanBias,
        meanBiasWidth);
}

double AllelicFractionModeller::sampleBiasVariance(JavaUtil::Random& random) {
    return cnv::sliceSample(
        random, [this](double x) { return model->logLikelihood(meanBias, x, outlierProbability); }, 0, 1, biasVariance,
        biasVarianceWidth);
}

double AllelicFractionModeller::sampleOutlierProbability(JavaUtil::Random& random) {
    return cnv::sliceSample(
        random, [this](double x) { return model->logLikelihood(meanBias, biasVariance, x); }, 0, 0.1,
        outlierProbability, outlierProbabilityWidth);
}

// Each fraction depends only on its own segment's likelihood once the shared parameters are fixed.
// The upper bound is 0.5 because the minor allele cannot make up more than half. Segments without
// sites get NaN and use no random numbers.
std::vector<double> AllelicFractionModeller::sampleMinorFractions(JavaUtil::Random& random) {
    std::vector<double> out;
    for (size_t s = 0; s < segments.size(); ++s) {
        if (segments[s].nSnps == 0) {
            out.push_back(kNaN);
            continue;
        }
        out.push_back(cnv::sliceSample(
            random,
            [this, s](double x) {
                return model->segmentLogLikelihood((int)s, meanBias, biasVariance, outlierProbability, x);
            },
            0, 0.5, minorFractions[s], minorFractionWidths[s]));
    }
    return out;
}

void AllelicFractionModeller::runMCMC(JavaUtil::Random& random, int numSamples, int numBurnin) {
    for (int i = 1; i < numSamples; ++i) {
        meanBias = sampleMeanBias(random);
        biasVariance = sampleBiasVariance(random);
        outlierProbability = sampleOutlierProbability(random);
        minorFractions = sampleMinorFractions(random);
        // logLikelihood takes no fractions as arguments, so the new ones are stored in the model
        // before the next sweep updates the shared parameters.
        model->minorFractions = minorFractions;
        if (i >= numBurnin) {
            meanBiasSamples.push_back(meanBias);
            biasVarianceSamples.push_back(biasVariance);
            outlierProbabilitySamples.push_back(outlierProbability);
            minorFractionSamples.push_back(minorFractions);
        }
    }
}

std::vector<PosteriorSummary> AllelicFractionModeller::getMinorFractionsPosteriorSummaries(double alpha) const {
    if (minorFractionSamples.empty()) throw InvalidArgument("Cannot get posterior for zero-length dataset.");
    return columnSummaries(minorFractionSamples, segments.size(), alpha);
}

PosteriorSummary AllelicFractionModeller::getMeanBiasPosteriorSummary(double alpha) const {
    return cnv::summarizePosterior(meanBiasSamples, alpha);
}

PosteriorSummary AllelicFractionModeller::getBiasVariancePosteriorSummary(double alpha) const {
    return cnv::summarizePosterior(biasVarianceSamples, alpha);
}

PosteriorSummary AllelicFractionModeller::getOutlierProbabilityPosteriorSummary(double alpha) const {
    return cnv::summarizePosterior(outlierProbabilitySamples, alpha);
}

// ---------------------------------------------------------------------------------------------------------------
// Combined modeller

ACNVModeller::ACNVModeller(const std::vector<ACNVSegment>& list, AllelicFraction* model, int crSamples, int crBurnin,
                           int afSamples, int afBurnin)
    : segments(list), model(model), numCopyRatioSamples(crSamples), numCopyRatioBurnin(crBurnin),
      numAlleleFractionSamples(afSamples), numAlleleFractionBurnin(afBurnin) {}

// Can be repeated after mergeSimilarSegments: the current list is handed to the model's
// segmentation first, because the allele-fraction initialisation fits against it.
void ACNVModeller::fit() {
    model->segments->setSegments(segments);
    random.setSeed(42);
    copyRatioModeller.initialize(segments);
    alleleFractionModeller.initialize(segments, model);
    copyRatioModeller.runMCMC(random, numCopyRatioSamples, numCopyRatioBurnin);
    // Restarting the generator makes the second chain independent of how many numbers the first
    // one consumed, so changing the copy-ratio sample count leaves the allele-fraction draws
    // unchanged.
    random.setSeed(42);
    alleleFractionModeller.runMCMC(random, numAlleleFractionSamples, numAlleleFractionBurnin);
    copyRatioSummaries = copyRatioModeller.getSegmentMeansPosteriorSummaries(0.05);
    alleleFractionSummaries = alleleFractionModeller.getMinorFractionsPosteriorSummaries(0.05);
}

// Single greedy pass from left to right that needs the summaries of a preceding fit, one per
// segment. Both the copy ratio and the allele fraction must be similar for a merge.
void ACNVModeller::mergeSimilarSegments(double crThreshold, double afThreshold) {
    if (segments.empty()) return;
    std::vector<ACNVSegment> keptSegments = {segments[0]};
    std::vector<PosteriorSummary> keptCr = {copyRatioSummaries[0]};
    std::vector<PosteriorSummary> keptAf = {alleleFractionSummaries[0]};
    for (size_t i = 1; i < segments.size(); ++i) {
        // The reference is taken anew in each round because push_back below may move the elements.
        ACNVSegment& K = keptSegments.back();
        if (K.contig == segments[i].contig && cnv::summariesSimilar(keptCr.back(), copyRatioSummaries[i], crThreshold) &&
            cnv::summariesSimilar(keptAf.back(), alleleFractionSummaries[i], afThreshold)) {
            K = ACNVSegment::merge(K, segments[i]);
            // The next segment is compared with the combined summary, not with that of the last
            // segment absorbed. If B joins A, then C is tested against A and B together.
            keptCr.back() = cnv::combineSummaries(keptCr.back(), copyRatioSummaries[i]);
            keptAf.back() = cnv::combineSummaries(keptAf.back(), alleleFractionSummaries[i]);
        } else {
            keptSegments.push_back(segments[i]);
            keptCr.push_back(copyRatioSummaries[i]);
            keptAf.push_back(alleleFractionSummaries[i]);
        }
    }
    segments.swap(keptSegments);
    copyRatioSummaries.swap(keptCr);
    alleleFractionSummaries.swap(keptAf);
}

namespace {

void closeTable(FILE* f, const std::string& path) {
    // The error flag has to be read before fclose, after which the stream may not be touched. The
    // stream is closed even when an earlier write failed, and a failed table is removed.
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed) {
        const int err = errno ? errno : EIO;
        OutputFiles::removeOutput(path);
        throw RuntimeError(formatError("Failed to close file %s: %s\n", path.c_str(), strerror(err)));
    }
}

// Writes twelve columns: mode, two bounds and nine deciles. lastColumns ends the line with a
// newline instead of a tab.
void printSummary(FILE* f, const PosteriorSummary& s, bool lastColumns) {
    fprintf(f, "%.8f\t%.8f\t%.8f\t", s.mode, s.lower, s.upper);
    for (int k = 0; k < 9; ++k) fprintf(f, k < 8 || !lastColumns ? "%.8f\t" : "%.8f\n", s.deciles[k]);
}

}  // namespace

void ACNVModeller::writeModelledSegments(const std::string& output, const std::string& sample) const {
    // All summaries are computed before any file is opened, so an exception for missing samples
    // leaves existing tables untouched.
    const std::vector<PosteriorSummary> cr = copyRatioModeller.getSegmentMeansPosteriorSummaries(0.05);
    const std::vector<PosteriorSummary> af = alleleFractionModeller.getMinorFractionsPosteriorSummaries(0.05);
    const PosteriorSummary meanBias = alleleFractionModeller.getMeanBiasPosteriorSummary(0.05);
    const PosteriorSummary biasVariance = alleleFractionModeller.getBiasVariancePosteriorSummary(0.05);
    const PosteriorSummary afOutlier = alleleFractionModeller.getOutlierProbabilityPosteriorSummary(0.05);
    const PosteriorSummary variance = copyRatioModeller.getVariancePosteriorSummary(0.05);
    const PosteriorSummary crOutlier = copyRatioModeller.getOutlierProbabilityPosteriorSummary(0.05);

    const std::string paths[3] = {output + ".seg", output + ".af.param", output + ".cr.param"};
    FILE* files[3];
    for (int k = 0; k < 3; ++k) files[k] = OutputFiles::openOutput(paths[k], "w");
    // If one file did not open, those that did are closed and removed, so no partial set remains.
    for (int k = 0; k < 3; ++k) {
        if (files[k]) continue;
        for (int j = 0; j < 3; ++j)
            if (files[j]) {
                fclose(files[j]);
                OutputFiles::removeOutput(paths[j]);
            }
        throw RuntimeError("Failed to open file " + paths[k]);
    }

    FILE* f = files[0];
    fputs("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
          "Segment_Mean_Post_Hi\t",
          f);
    for (int k = 1; k <= 9; ++k) fprintf(f, "Segment_Mean_Post_%d\t", k * 10);
    fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", f);
    for (int k = 1; k <= 9; ++k) fprintf(f, k < 9 ? "MAF_Post_%d\t" : "MAF_Post_%d\n", k * 10);
    // cr and af come from the modellers' samples, not from the merged summaries, so row s matches
    // only if the last fit used this same list. A row has 6 + 12 + 12 = 30 columns.
    for (size_t s = 0; s < segments.size(); ++s) {
        const ACNVSegment& g = segments[s];
        fprintf(f, "%s\t%s\t%u\t%u\t%d\t%d\t", sample.c_str(), g.contig.c_str(), g.start, g.end, g.nTargets, g.nSnps);
        printSummary(f, cr[s], false);
        printSummary(f, af[s], true);
    }
    closeTable(f, paths[0]);

    auto header = [](FILE* out) {
        fputs("Parameter\tPost_Mode\tPost_Lo\tPost_Hi", out);
        for (int k = 1; k <= 9; ++k) fprintf(out, "\tPost_%d", k * 10);
        fputc('\n', out);
    };
    auto row = [](FILE* out, const char* name, const PosteriorSummary& s) {
        fprintf(out, "%s\t", name);
        printSummary(out, s, true);
    };
    f = files[1];
    header(f);
    row(f, "MEAN_BIAS", meanBias);
    row(f, "BIAS_VARIANCE", biasVariance);
    row(f, "OUTLIER_PROBABILITY", afOutlier);
    closeTable(f, paths[1]);
    f = files[2];
    header(f);
    row(f, "VARIANCE", variance);
    row(f, "OUTLIER_PROBABILITY", crOutlier);
    closeTable(f, paths[2]);
}
