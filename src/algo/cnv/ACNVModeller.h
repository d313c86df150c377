// The Bayesian modellers of TNcnv over a list of joint segments: the copy-ratio model (a Gaussian mean per segment,
// one variance, uniform outliers; Gibbs sampling with slice updates and conjugate outlier draws), the allele-
// fraction model (slice-Gibbs sampling of the AllelicFraction likelihood from its maximum-likelihood fit), and the
// combined modeller that fits both, merges similar neighbouring segments and writes the ".seg", ".af.param" and
// ".cr.param" tables.
//
// A fit reseeds its generator with 42 before each chain, so it depends only on its inputs and options.
// Ownership: the modellers copy the segment list; the AllelicFraction model and the segmentations that the
// segments point into stay the caller's.
// Threading: main thread only.
// Errors: summaries of a modeller that retained no sample throw InvalidArgument (then no file is written); a file
// that cannot be opened or closed throws RuntimeError.
#pragma once

#include <string>
#include <vector>

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/Posterior.h"
#include "base/JavaUtil.h"

class AllelicFraction;

class CopyRatioModeller {
public:
    virtual ~CopyRatioModeller() = default;

    void initialize(const std::vector<ACNVSegment>& list);
    void runMCMC(JavaUtil::Random& random, int numSamples, int numBurnin);
    double sampleVariance(JavaUtil::Random& random);
    double sampleOutlierProbability(JavaUtil::Random& random);
    std::vector<double> sampleSegmentMeans(JavaUtil::Random& random);
    std::vector<std::vector<bool>> sampleOutlierIndicators(JavaUtil::Random& random);
    double logConditionalVariance(double x) const;
    double logConditionalMean(double x, unsigned long segment) const;
    std::vector<cnv::PosteriorSummary> getSegmentMeansPosteriorSummaries(double alpha) const;
    cnv::PosteriorSummary getVariancePosteriorSummary(double alpha) const;
    cnv::PosteriorSummary getOutlierProbabilityPosteriorSummary(double alpha) const;

    std::vector<double> segmentMeans;
    std::vector<std::vector<bool>> outlierIndicators;
    double variance = 0;
    double outlierProbability = 0.05;
    std::vector<std::vector<double>> segmentMeanSamples;
    std::vector<std::vector<std::vector<bool>>> outlierIndicatorSamples;
    std::vector<double> varianceSamples;
    std::vector<double> outlierProbabilitySamples;
    std::vector<ACNVSegment> segments;
    std::vector<std::vector<double>> segmentValues;
    double initialVariance = 0;
    double varianceWidth = 0;
    double minValue = 0;
    double maxValue = 0;
    double meanWidth = 0;
    double logOutlierDensity = 0;
    int numTargets = 0;
};

class AllelicFractionModeller {
public:
    virtual ~AllelicFractionModeller() = default;

    // The model's segmentation must already hold the given segments in the same order.
    void initialize(const std::vector<ACNVSegment>& list, AllelicFraction* model);
    void runMCMC(JavaUtil::Random& random, int numSamples, int numBurnin);
    double sampleMeanBias(JavaUtil::Random& random);
    double sampleBiasVariance(JavaUtil::Random& random);
    double sampleOutlierProbability(JavaUtil::Random& random);
    std::vector<double> sampleMinorFractions(JavaUtil::Random& random);
    std::vector<cnv::PosteriorSummary> getMinorFractionsPosteriorSummaries(double alpha) const;
    cnv::PosteriorSummary getMeanBiasPosteriorSummary(double alpha) const;
    cnv::PosteriorSummary getBiasVariancePosteriorSummary(double alpha) const;
    cnv::PosteriorSummary getOutlierProbabilityPosteriorSummary(double alpha) const;

    double meanBias = 0;
    double biasVariance = 0;
    double outlierProbability = 0;
    std::vector<double> minorFractions;
    std::vector<double> meanBiasSamples;
    std::vector<double> biasVarianceSamples;
    std::vector<double> outlierProbabilitySamples;
    std::vector<std::vector<double>> minorFractionSamples;
    std::vector<ACNVSegment> segments;
    AllelicFraction* model = nullptr;
    double meanBiasWidth = 0, biasVarianceWidth = 0, outlierProbabilityWidth = 0;
    std::vector<double> minorFractionWidths;
};

class ACNVModeller {
public:
    ACNVModeller(const std::vector<ACNVSegment>& list, AllelicFraction* model, int numCopyRatioSamples,
                 int numCopyRatioBurnin, int numAlleleFractionSamples, int numAlleleFractionBurnin);
    virtual ~ACNVModeller() = default;

    void fit();
    void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
    // "<output>.seg", "<output>.af.param" and "<output>.cr.param", replacing existing files.
    void writeModelledSegments(const std::string& output, const std::string& sample) const;

    std::vector<ACNVSegment> segments;
    AllelicFraction* model;
    JavaUtil::Random random;
    int numCopyRatioSamples, numCopyRatioBurnin;
    int numAlleleFractionSamples, numAlleleFractionBurnin;
    std::vector<cnv::PosteriorSummary> copyRatioSummaries;
    std::vector<cnv::PosteriorSummary> alleleFractionSummaries;
    CopyRatioModeller copyRatioModeller;
    AllelicFractionModeller alleleFractionModeller;
};
