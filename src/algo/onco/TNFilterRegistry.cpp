// The registry of the nineteen tumor/normal filters: names, titles and option rows.
#include "algo/onco/TNFilter.h"
#include "algo/onco/TNFilters.h"

namespace {

// Each option table ends with a row of nulls, the only mark of its length found in the data
// itself. A new option must go before that row. This table holds the end row alone and serves
// filters that take no options, so they still have a valid table to pass.
const Option kNoOptions[] = {{nullptr, 0, 0, nullptr}};
// The default quoted in a help text is only part of the string; editing it here changes what the
// user reads, not the value a filter works with. Keep the two in step.
const Option kBaseQual[] = {
    {"min_median_base_qual", 1, 0, "Minimum median base quality (default: 20)"}, {nullptr, 0, 0, nullptr}};
const Option kFragment[] = {
    {"max_mfrl_diff", 1, 0, "Maximum median fragment length difference (default: 10000)"}, {nullptr, 0, 0, nullptr}};
// Two options share this table: the second sets the indel length above which the first is compared
// with the reference's mapping quality, as the help text puts it. Rows may be added freely as long
// as the null row stays last.
const Option kMapQual[] = {
    {"min_median_map_qual", 1, 0, "Minimum median mapping quality (default: 30)"},
    {"long_indel_length", 1, 0, "Indels longer than this value will use reference \nmapping quality (default: 5)"},
    {nullptr, 0, 0, nullptr}};
const Option kLowAf[] = {
    {"min_tumor_af", 1, 0, "Minimum tumor allele fraction (default: 0)"}, {nullptr, 0, 0, nullptr}};
const Option kPosition[] = {
    {"min_median_pos", 1, 0, "Minimum median distance to the end of the read (default: 1)"},
    {nullptr, 0, 0, nullptr}};
const Option kMultiallelic[] = {
    {"max_alt_count", 1, 0, "Maximum number of ALT alleles at a given site (default: 1)"}, {nullptr, 0, 0, nullptr}};
const Option kClustered[] = {
    {"max_event_count", 1, 0, "Maximum number of events in active region (default: 2)"}, {nullptr, 0, 0, nullptr}};
const Option kContamination[] = {
    {"contamination", 1, 0, "Path to the contamination table from ContaminationModel"}, {nullptr, 0, 0, nullptr}};
const Option kHaplotype[] = {
    {"max_haplotype_distance", 1, 0,
     "Maximum distance within a haplotype to determine \nartifact probablity (default: 100)"},
    {nullptr, 0, 0, nullptr}};
const Option kDuplicate[] = {
    {"unique_alt_reads", 1, 0, "Minimum number of unique alt reads (default: 0)"}, {nullptr, 0, 0, nullptr}};
const Option kStrictStrand[] = {
    {"min_alt_reads_per_strand", 1, 0, "Minimum number of ALT reads on each strand (default: 0)"},
    {nullptr, 0, 0, nullptr}};
const Option kSlippage[] = {
    {"min_slippage_length", 1, 0, "Minimum length in STR likely to have polymerase \nslippage (Default: 8)"},
    {"slippage_rate", 1, 0, "Slippage rate in likely area (Default: 0.1)"},
    {nullptr, 0, 0, nullptr}};
const Option kNRatio[] = {
    {"max_n_ratio", 1, 0, "Maximum ratio of N-bases to Alt (default: 1)"}, {nullptr, 0, 0, nullptr}};
const Option kNormal[] = {
    {"normal_p_value", 1, 0, "P-value threshold for normal artifact (default: 0.001)"}, {nullptr, 0, 0, nullptr}};
const Option kGermline[] = {
    {"tumor_segments", 1, 0, "Tumor segmentation table from ContaminationModel"}, {nullptr, 0, 0, nullptr}};
const Option kOrientation[] = {
    {"orientation_priors", 1, 0, "Orientation bias prior table from OrientationBias"}, {nullptr, 0, 0, nullptr}};

// The builders are objects of static storage because the registry keeps their addresses, not
// copies. The template argument picks the filter class, while the title is display text and is
// separate from the key used for registration below. They must stay defined above gRegistryFiller:
// objects in one source file are constructed in order of definition, so each builder is complete
// before its address is handed out.
TemplateTNFilterBuilder<BaseQualityTNFilter> gBaseQual("Median Base Quality Filter", kBaseQual);
TemplateTNFilterBuilder<ClusteredEventsTNFilter> gClustered("Clustered Events Filter", kClustered);
TemplateTNFilterBuilder<ContaminationTNFilter> gContamination("Contamination Filter", kContamination);
TemplateTNFilterBuilder<DuplicateReadTNFilter> gDuplicate("Duplicate Read Filter", kDuplicate);
TemplateTNFilterBuilder<FragmentLengthTNFilter> gFragment("Median Fragment Length Difference Filter", kFragment);
TemplateTNFilterBuilder<GermlineTNFilter> gGermline("Germline Risk Artifact Filter", kGermline);
TemplateTNFilterBuilder<FilteredHaplotypeTNFilter> gHaplotype("Haplotype Filter", kHaplotype);
TemplateTNFilterBuilder<AlleleFractionTNFilter> gLowAf("Low Allele Fraction Filter", kLowAf);
TemplateTNFilterBuilder<MappingQualityTNFilter> gMapQual("Median Mapping Quality Filter", kMapQual);
TemplateTNFilterBuilder<MultiAllelicFilter> gMultiallelic("Multi-Allelic Filter", kMultiallelic);
TemplateTNFilterBuilder<NRatioTNFilter> gNRatio("N-base Ratio Filter", kNRatio);
TemplateTNFilterBuilder<NormalTNFilter> gNormal("Normal Artifact Filter", kNormal);
TemplateTNFilterBuilder<ReadOrientationTNFilter> gOrientation("Orientation Bias Filter", kOrientation);
// The panel, strand bias and tumor evidence builders share kNoOptions, so a row added to that
// table would appear under all three. Give a filter its own table when it gains an option.
TemplateTNFilterBuilder<PanelofNormalTNFilter> gPon("Panel of Normal Filter", kNoOptions);
TemplateTNFilterBuilder<ReadPositionTNFilter> gPosition("Median Read Position Filter", kPosition);
TemplateTNFilterBuilder<PolymeraseSlippageTNFilter> gSlippage("Polymerase Slippage Filter", kSlippage);
TemplateTNFilterBuilder<StrandBiasTNFilter> gStrandBias("Model-based strad bias artifact Filter", kNoOptions);
TemplateTNFilterBuilder<StrictStrandBiasTNFilter> gStrictStrand("Hard Strand Bias Filter", kStrictStrand);
TemplateTNFilterBuilder<TumorEvidenceTNFilter> gWeakEvidence("Tumor Evidence Filter", kNoOptions);

// One initialiser fills the registry; insertion keeps the first entry of a repeated name.
struct RegistryFiller {
    // Runs during static initialisation, before or after that of other source files in no fixed
    // order. Code that looks up a filter from another file's static initialiser may therefore find
    // the map still empty; lookups made once main has started see these entries.
    RegistryFiller() {
        std::map<std::string, TNFilterBuilder*>& r = tnFilterRegistry();
        // The key is the name a filter is looked up by, so renaming one breaks callers that use
        // the old name, while a title can change alone. The map orders its entries by key, so the
        // order of these lines does not affect iteration. A new filter needs three things: an
        // option table or kNoOptions, a builder and a line here.
        r.emplace("base_qual", &gBaseQual);
        r.emplace("clustered_events", &gClustered);
        r.emplace("contamination", &gContamination);
        r.emplace("duplicate", &gDuplicate);
        r.emplace("fragment", &gFragment);
        r.emplace("germline", &gGermline);
        r.emplace("haplotype", &gHaplotype);
        r.emplace("low_allele_frac", &gLowAf);
        r.emplace("map_qual", &gMapQual);
        r.emplace("multiallelic", &gMultiallelic);
        r.emplace("n_ratio", &gNRatio);
        r.emplace("normal_artifact", &gNormal);
        r.emplace("orientation", &gOrientation);
        r.emplace("panel_of_normals", &gPon);
        r.emplace("position", &gPosition);
        r.emplace("slippage", &gSlippage);
        r.emplace("strand_bias", &gStrandBias);
        r.emplace("strict_strand", &gStrictStrand);
        r.emplace("weak_evidence", &gWeakEvidence);
    }
    // Static objects are destroyed in reverse order of construction, so this runs before the
    // builders go and leaves no dangling pointers in the map. Clearing deletes no builder, as the
    // map holds plain pointers it does not own. It empties the whole map, including entries added
    // from elsewhere.
    ~RegistryFiller() { tnFilterRegistry().clear(); }
} gRegistryFiller;

}  // namespace
