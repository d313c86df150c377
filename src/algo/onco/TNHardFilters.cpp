// The hard tumor/normal filters: median read evidence (base_qual, map_qual, fragment, position) and counts and
// flags (low_allele_frac, multiallelic, clustered_events, n_ratio, strict_strand, duplicate, panel_of_normals).
#include <cmath>
#include <cstdlib>

#include "algo/onco/TNFilters.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/StringUtil.h"
#include "readdata/variant/VCFHeader.h"

namespace {

// v once per ALT allele (empty for a record without ALT).
std::vector<double> repeated(const VariantGetter& getter, double v)
{
    return std::vector<double>(getter.alts().size(), v);
}

}  // namespace

// ---- base_qual ----------------------------------------------------------------------------------------------------

BaseQualityTNFilter::BaseQualityTNFilter(const std::map<std::string, std::string>& options, const TNFilterContext&,
                                         const std::string& name)
    : AlleleTNFilter(name)
{
    min_median_base_qual = filterDoubleOption(options, "min_median_base_qual", 20, 255);
}

std::vector<double> BaseQualityTNFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                                 Locus) const
{
    const std::vector<double> mbq = infoAsDoubles(getter, "MBQ", {});
    // One value per allele, REF first; any other length gives no opinion.
    if (mbq.size() < 2 || mbq.size() != getter.alts().size() + 1)
        return {};
    std::vector<double> out;
    for (size_t i = 1; i < mbq.size(); ++i)
        out.push_back(mbq[i] < min_median_base_qual ? 1 : 0);
    return out;
}

void BaseQualityTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"alt median base quality\"");
}

// ---- map_qual ------------------------------------------------------------------------------------------------------

MappingQualityTNFilter::MappingQualityTNFilter(const std::map<std::string, std::string>& options,
                                               const TNFilterContext&, const std::string& name)
    : AlleleTNFilter(name)
{
    min_median_map_qual = filterDoubleOption(options, "min_median_map_qual", 30, 255);
    long_indel_length = filterIntOption(options, "long_indel_length", 5, 0);
}

std::vector<double> MappingQualityTNFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                                    Locus) const
{
    const std::vector<double> mmq = infoAsDoubles(getter, "MMQ", {});
    const std::vector<Allele>& alts = getter.alts();
    if (mmq.size() < 2 || mmq.size() != alts.size() + 1)
        return {};
    std::vector<double> out;
    for (size_t i = 1; i < mmq.size(); ++i) {
        const Allele& alt = alts[i - 1];
        if (VariantGetter::isSymbolic(alt)) {
            out.push_back(0);
            continue;
        }
        const long d = (long)alt.length - (long)getter.ref().length;
        const double q = d >= long_indel_length ? mmq[0] : mmq[i];
        out.push_back(q < min_median_map_qual ? 1 : 0);
    }
    return out;
}

void MappingQualityTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"ref - alt median mapping quality\"");
}

// ---- fragment ------------------------------------------------------------------------------------------------------

FragmentLengthTNFilter::FragmentLengthTNFilter(const std::map<std::string, std::string>& options,
                                               const TNFilterContext&, const std::string& name)
    : SiteTNFilter(name)
{
    max_mfrl_diff = filterIntOption(options, "max_mfrl_diff", 10000, 0);
}

std::vector<double> FragmentLengthTNFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                                    Locus) const
{
    const std::vector<double> mfrl = infoAsDoubles(getter, "MFRL", {});
    if (mfrl.size() < 2)
        return {};
    return repeated(getter, std::fabs(mfrl[1] - mfrl[0]) > max_mfrl_diff ? 1 : 0);
}

void FragmentLengthTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"abs(ref - alt) median fragment length\"");
}

// ---- position ------------------------------------------------------------------------------------------------------

ReadPositionTNFilter::ReadPositionTNFilter(const std::map<std::string, std::string>& options, const TNFilterContext&,
                                           const std::string& name)
    : AlleleTNFilter(name)
{
    min_median_pos = filterIntOption(options, "min_median_pos", 1, 0);
}

std::vector<double> ReadPositionTNFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                                  Locus) const
{
    return flagsPerAlt(infoAsDoubles(getter, "MPOS", {}), getter.alts().size(),
                       [this](double v) { return -1 < v && v < min_median_pos; });
}

void ReadPositionTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"median distance of alt variants from end of reads\"");
}

// ---- low_allele_frac -----------------------------------------------------------------------------------------------

AlleleFractionTNFilter::AlleleFractionTNFilter(const std::map<std::string, std::string>& options,
                                               const TNFilterContext& context, const std::string& name)
    : AlleleTNFilter(name), tumorSample(context.tumorSample)
{
    min_tumor_af = filterDoubleOption(options, "min_tumor_af", 0, 1);
}

std::vector<double> AlleleFractionTNFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                                    Locus) const
{
    return flagsPerAlt(formatAsDoubles(getter, tumorSample, "AF", {}), getter.alts().size(),
                       [this](double v) { return v < min_tumor_af; });
}

void AlleleFractionTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Allele fraction is below specified threshold\"");
}

// ---- multiallelic --------------------------------------------------------------------------------------------------

MultiAllelicFilter::MultiAllelicFilter(const std::map<std::string, std::string>& options, const TNFilterContext&,
                                       const std::string& name)
    : SiteTNFilter(name)
{
    max_alt_count = filterIntOption(options, "max_alt_count", 1, 1);
}

std::vector<double> MultiAllelicFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                                Locus) const
{
    const std::vector<double> tlod = infoAsDoubles(getter, "TLOD", {});
    if (tlod.empty() || tlod.size() != getter.alts().size())
        return {};
    int n = 0;
    for (double v : tlod)
        if (v > tumorLodThreshold)
            ++n;
    return repeated(getter, n > max_alt_count ? 1 : 0);
}

void MultiAllelicFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Site filtered because too many alt alleles pass tumor LOD\"");
}

// ---- clustered_events ----------------------------------------------------------------------------------------------

ClusteredEventsTNFilter::ClusteredEventsTNFilter(const std::map<std::string, std::string>& options,
                                                 const TNFilterContext&, const std::string& name)
    : SiteTNFilter(name)
{
    max_event_count = filterIntOption(options, "max_event_count", 2, 1);
}

std::vector<double> ClusteredEventsTNFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                                     Locus) const
{
    const std::vector<int> ecnt = infoAsInts(getter, "ECNT");
    if (ecnt.empty())
        return {};
    return repeated(getter, ecnt[0] > max_event_count ? 1 : 0);
}

void ClusteredEventsTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Clustered events observed in the tumor\"");
}

// ---- n_ratio -------------------------------------------------------------------------------------------------------

NRatioTNFilter::NRatioTNFilter(const std::map<std::string, std::string>& options, const TNFilterContext& context,
                               const std::string& name)
    : SiteTNFilter(name), tumorSample(context.tumorSample), normalSample(context.normalSample)
{
    // The default 2 lies outside the accepted range on purpose: it keeps the test off.
    max_n_ratio = filterDoubleOption(options, "max_n_ratio", 2, 1);
}

std::vector<double> NRatioTNFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                            Locus) const
{
    if (max_n_ratio >= 1)
        return {};
    const std::vector<int> ncount = infoAsInts(getter, "NCount");
    if (ncount.empty() || ncount[0] == 0)
        return {};
    const std::vector<double> ad = formatAsDoubles(getter, tumorSample, "AD", {});
    if (ad.empty())
        return {};
    int total = 0;
    for (double v : ad)
        total = (int)(total + v);
    int altDepth = (int)(total - ad[0]);
    if (!normalSample.empty()) {
        const std::vector<double> normalAd = formatAsDoubles(getter, normalSample, "AD", {});
        if (normalAd.empty())
            return {};
        altDepth = (int)(altDepth - normalAd[0]);
    }
    if (altDepth == 0)
        return {};
    return repeated(getter, (double)ncount[0] / altDepth >= max_n_ratio ? 1 : 0);
}

void NRatioTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Ratio of N to alt exceeds specified ratio\"");
}

// ---- strict_strand -------------------------------------------------------------------------------------------------

StrictStrandBiasTNFilter::StrictStrandBiasTNFilter(const std::map<std::string, std::string>& options,
                                                   const TNFilterContext&, const std::string& name)
    : AlleleTNFilter(name)
{
    min_alt_reads_per_strand = filterIntOption(options, "min_alt_reads_per_strand", 0, 0);
}

std::vector<double> StrictStrandBiasTNFilter::predict(const VariantGetter& getter,
                                                      const std::vector<unsigned char>&, Locus) const
{
    if (min_alt_reads_per_strand == 0)
        return {};
    const std::string_view text = getter.infoEntry("AS_SB_TABLE").text();
    if (text.empty())
        return {};
    const std::vector<std::vector<int>> groups = parseIntGroups(text);
    const std::vector<Allele>& alts = getter.alts();
    if (groups.size() != alts.size() + 1)
        return {};
    std::vector<double> out;
    bool evaluated = false;
    for (size_t i = 0; i < alts.size(); ++i) {
        if (VariantGetter::isSymbolic(alts[i])) {
            out.push_back(0);
            continue;
        }
        evaluated = true;
        bool missing = false;
        for (int v : groups[i + 1])
            if (v <= 0)
                missing = true;
        out.push_back(missing ? 1 : 0);
    }
    if (!evaluated)
        return {};
    return out;
}

void StrictStrandBiasTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Evidence for alt allele is not represented in both directions\"");
}

// ---- duplicate -----------------------------------------------------------------------------------------------------

DuplicateReadTNFilter::DuplicateReadTNFilter(const std::map<std::string, std::string>& options,
                                             const TNFilterContext&, const std::string& name)
    : AlleleTNFilter(name)
{
    unique_alt_reads = filterIntOption(options, "unique_alt_reads", 0, 0);
}

std::vector<double> DuplicateReadTNFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                                   Locus) const
{
    return flagsPerAlt(infoAsInts(getter, "AS_UNIQ_ALT_READ_COUNT"), getter.alts().size(),
                       [this](int c) { return c < unique_alt_reads; });
}

void DuplicateReadTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"evidence for alt allele is overrepresented by apparent duplicates\"");
}

// ---- panel_of_normals ----------------------------------------------------------------------------------------------

PanelofNormalTNFilter::PanelofNormalTNFilter(const std::map<std::string, std::string>&, const TNFilterContext&,
                                             const std::string& name)
    : SiteTNFilter(name)
{
}

std::vector<double> PanelofNormalTNFilter::predict(const VariantGetter& getter, const std::vector<unsigned char>&,
                                                   Locus) const
{
    if (!getter.hasInfo("PON"))
        return {};
    return repeated(getter, 1);
}

void PanelofNormalTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Blacklisted site in panel of normals\"");
}
