// The key tables of the annotators (constant data, ready before any builder registers).
#include "algo/annotator/Annotators.h"

// Supplies the tables that the annotator builders receive as constructor arguments, one table per
// annotator. Each row holds a class number, the key name, and the Number, Type and Description of
// a VCF header line. Class 1 marks an INFO key and class 2 a FORMAT key: CoverageAnnotator looks
// for DP in infoKeys and for MIN_DP in formatKeys. The header declares the arrays without a size,
// so a reader cannot compute their length and needs the null row at the end of every table to
// stop.
#define END_KEYS {0, nullptr, nullptr, nullptr, nullptr}

// Number A means one value per ALT, so AlleleCountAnnotator calls setInfo once per kept ALT for
// AC, AF, MLEAC and MLEAF, but once per record for AN. The escaped quotes are part of the text
// because VCF wants the Description quoted. The extern declarations in the included header give
// these const arrays external linkage; without them the builders would not link.
const AnnotatorKey kAlleleCountKeys[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {1, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    END_KEYS};

// MQ and AS_MQ each have a raw partner here, and CoverageAnnotator::addHeaderLines swaps the names
// by output mode, so a key renamed here must be renamed there too. AS_RAW_MQ is one String
// although it covers several alleles, since its values are formatted into a single text.
const AnnotatorKey kCoverageKeys[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    END_KEYS};

// NCC is counted by the annotator, while mean and deviation arrive ready in the context and are
// omitted when NaN, so a record may carry NCC without them.
const AnnotatorKey kGQStatKeys[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    END_KEYS};

// The two coefficients are written from ten called diploid samples upward, ExcessHet from one.
const AnnotatorKey kInbreedingKeys[] = {
    {1, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {1, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when "
     "compared against the Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    END_KEYS};

const AnnotatorKey kMQZeroKeys[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    END_KEYS};

// The names steer RankSumBuilder: a key that starts with AS_RAW_ gets a key-value histogram, and
// the others go to MedianRawData::create. A new raw histogram key must keep that prefix.
const AnnotatorKey kRankSumKeys[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    END_KEYS};

// SB has a fixed four values, the cells of a 2x2 table. SAC has two counts per allele, a number
// VCF has no code for, hence the dot: one ALT gives four values, two ALTs give six.
const AnnotatorKey kStrandBiasKeys[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    END_KEYS};

// Number R counts REF as well, so RPA has two values at a site with one ALT. STR has Number 0
// because a VCF Flag carries no value; its presence is the information.
const AnnotatorKey kTandemRepeatKeys[] = {
    {1, "RPA", "R", "Integer", "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    END_KEYS};

const AnnotatorKey kGCContentKeys[] = {
    {1, "GC", "1", "Float", "\"GC content around the variant\""},
    END_KEYS};

// MFRL alone includes REF: with two ALTs it has three values where the other keys have two.
const AnnotatorKey kMedianMetricsKeys[] = {
    {2, "MBQ", "A", "Integer", "\"median base quality\""},
    {2, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {2, "MFRL", "R", "Integer", "\"median fragment length\""},
    {2, "MMQ", "A", "Integer", "\"median mapping quality\""},
    END_KEYS};

const AnnotatorKey kPhaserKeys[] = {
    {2, "PGT", "1", "String",
     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to "
     "one another\""},
    {2, "PID", "1", "String",
     "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) "
     "connects records within a phasing group\""},
    END_KEYS};

const AnnotatorKey kEntropyKeys[] = {
    {1, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    END_KEYS};
