// The hard tumor/normal filters: median read evidence (base_qual, map_qual, fragment, position) and counts and
// flags (low_allele_frac, multiallelic, clustered_events, n_ratio, strict_strand, duplicate, panel_of_normals).
#include <cmath>
#include <cstdlib>

#include "algo/onco/TNFilters.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/StringUtil.h"
#include "readdata/variant/VCFHeader.h"

// ---- base_qual ----------------------------------------------------------------------------------------------------

BaseQualityTNFilter::BaseQualityTNFilter(const std::map<std::string, std::string>& options, const TNFilterContext&,
                                         const std::string& name)
    : AlleleTNFilter(name)
{
    // The third argument is the default, the last the upper end of the accepted range: without the
    // option a median below 20 is flagged.
    min_median_base_qual = filterDoubleOption(options, "min_median_base_qual", 20, 255);
}

// Writes one 0 or 1 per ALT by comparing its median with the threshold. An empty out means no
// opinion, which is not the same as a row of zeros. With the threshold at 20, MBQ values 30, 18,
// 20 give 1, 0: 18 is below 20, while 20 itself passes.
void BaseQualityTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                      std::vector<double>& out) const
{
    // Cleared before the first return, so that a record without an opinion does not hand back the
    // values of the record before it.
    out.clear();
    // One buffer per thread: it keeps its capacity from record to record, and threads that run
    // this const method at once do not share it.
    thread_local std::vector<double> mbq;
    infoAsDoubles(getter, "MBQ", mbq);
    // One value per allele, REF first; any other length gives no opinion.
    if (mbq.size() < 2 || mbq.size() != getter.alts().size() + 1)
        return;
    // Starts at 1 because entry 0 belongs to the REF; entry i belongs to alts()[i - 1].
    for (size_t i = 1; i < mbq.size(); ++i)
        out.push_back(mbq[i] < min_median_base_qual ? 1 : 0);
}

void BaseQualityTNFilter::addHeaderLines(VCFHeader& header) const
{
    // The inner double quotes are part of the text, since a VCF header holds its Description as a
    // quoted string.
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

// Judges each ALT by its own median, except a long insertion, which is judged by the REF's. With
// the limits at 30 and 5, a REF of one base and MMQ 60, 20, an ALT of six bases has d = 5, takes
// 60 and gets 0; an ALT of five bases has d = 4, takes 20 and gets 1.
void MappingQualityTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                         std::vector<double>& out) const
{
    out.clear();
    thread_local std::vector<double> mmq;
    infoAsDoubles(getter, "MMQ", mmq);
    const std::vector<Allele>& alts = getter.alts();
    // After this check alts[i - 1] is valid for each i the loop reaches.
    if (mmq.size() < 2 || mmq.size() != alts.size() + 1)
        return;
    for (size_t i = 1; i < mmq.size(); ++i) {
        const Allele& alt = alts[i - 1];
        // A symbolic allele gets 0 and is not left out, because out must keep one entry per ALT in
        // the order of alts().
        if (VariantGetter::isSymbolic(alt)) {
            out.push_back(0);
            continue;
        }
        // Both lengths are cast first, so the difference is signed: a deletion gives a negative d,
        // never reaches the positive default limit and keeps its own median.
        const long d = (long)alt.length - (long)getter.ref().length;
        const double q = d >= long_indel_length ? mmq[0] : mmq[i];
        out.push_back(q < min_median_map_qual ? 1 : 0);
    }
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

// Compares the REF's median with that of the first ALT and gives the one verdict to the whole
// site. With the limit at 10000, medians 300 and 10400 differ by 10100 and are flagged; a
// difference of exactly 10000 is not.
void FragmentLengthTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                         std::vector<double>& out) const
{
    out.clear();
    thread_local std::vector<double> mfrl;
    infoAsDoubles(getter, "MFRL", mfrl);
    // Both mfrl[0] and mfrl[1] are read below, so a shorter list gives no opinion.
    if (mfrl.size() < 2)
        return;
    return out.assign(getter.alts().size(), std::fabs(mfrl[1] - mfrl[0]) > max_mfrl_diff ? 1 : 0);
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

void ReadPositionTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                       std::vector<double>& out) const
{
    out.clear();
    thread_local std::vector<double> mpos;
    infoAsDoubles(getter, "MPOS", mpos);
    // The lower bound keeps a value of -1 or less from being flagged. With the threshold at 1, a
    // median of 0 is flagged and a median of 1 is not.
    flagsPerAlt(mpos, getter.alts().size(), [this](double v) { return -1 < v && v < min_median_pos; }, out);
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

// Reads AF from the tumor sample's FORMAT column, not from INFO. The comparison is strict, so a
// threshold of 0 flags no fraction of 0 or more.
void AlleleFractionTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                         std::vector<double>& out) const
{
    out.clear();
    thread_local std::vector<double> af;
    formatAsDoubles(getter, tumorSample, "AF", af);
    flagsPerAlt(af, getter.alts().size(), [this](double v) { return v < min_tumor_af; }, out);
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

// Counts the ALTs whose TLOD lies strictly above the threshold, then marks all of them if there
// are too many. With max_alt_count at 1, two passing ALTs give n = 2 and a 1 for each ALT of the
// site, those that did not pass included.
void MultiAllelicFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                     std::vector<double>& out) const
{
    out.clear();
    thread_local std::vector<double> tlod;
    infoAsDoubles(getter, "TLOD", tlod);
    // TLOD has no REF entry, so its length must equal the number of ALTs, not one more as for MBQ
    // and MMQ.
    if (tlod.empty() || tlod.size() != getter.alts().size())
        return;
    int n = 0;
    for (double v : tlod)
        if (v > tumorLodThreshold)
            ++n;
    return out.assign(getter.alts().size(), n > max_alt_count ? 1 : 0);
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

// Takes the first ECNT value as the count for the site. With the limit at 2, a count of 3 flags
// each ALT and a count of 2 flags none.
void ClusteredEventsTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                          std::vector<double>& out) const
{
    out.clear();
    thread_local std::vector<int> ecnt;
    infoAsInts(getter, "ECNT", ecnt);
    // Guards ecnt[0] below: a record without ECNT gives no opinion.
    if (ecnt.empty())
        return;
    return out.assign(getter.alts().size(), ecnt[0] > max_event_count ? 1 : 0);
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

void NRatioTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                 std::vector<double>& out) const
{
    out.clear();
    // A limit of 1 or more turns the test off before any field is read, which is the case with the
    // default of 2.
    if (max_n_ratio >= 1)
        return;
    thread_local std::vector<int> ncount;
    infoAsInts(getter, "NCount", ncount);
    // No N bases means no opinion, so the result stays empty and is not filled with 0.
    if (ncount.empty() || ncount[0] == 0)
        return;
    thread_local std::vector<double> ad;
    formatAsDoubles(getter, tumorSample, "AD", ad);
    if (ad.empty())
        return;
    // Adds up the tumor's depths over all alleles; taking the REF's off again leaves the reads of
    // all ALTs together. Without a normal sample, AD 50, 6, 4 gives a total of 60 and an altDepth
    // of 10.
    int total = 0;
    for (double v : ad)
        total = (int)(total + v);
    int altDepth = (int)(total - ad[0]);
    if (!normalSample.empty()) {
        thread_local std::vector<double> normalAd;
        formatAsDoubles(getter, normalSample, "AD", normalAd);
        if (normalAd.empty())
            return;
        altDepth = (int)(altDepth - normalAd[0]);
    }
    // altDepth is the divisor below, so zero has to leave here.
    if (altDepth == 0)
        return;
    // The cast makes this a floating-point division; between integers, 8 / 10 would be 0. An
    // NCount of 8 over an altDepth of 10 gives 0.8, and a ratio equal to the limit is flagged too.
    return out.assign(getter.alts().size(), (double)ncount[0] / altDepth >= max_n_ratio ? 1 : 0);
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

// Reads the strand counts of AS_SB_TABLE, one group per allele with the REF in group 0, and gives
// a verdict per ALT. The option's value 0 switches the filter off.
void StrictStrandBiasTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                           std::vector<double>& out) const
{
    out.clear();
    if (min_alt_reads_per_strand == 0)
        return;
    const std::string_view text = getter.infoEntry("AS_SB_TABLE").text();
    if (text.empty())
        return;
    thread_local std::vector<std::vector<int>> groups;
    parseIntGroups(text, groups);
    const std::vector<Allele>& alts = getter.alts();
    // One group per allele is required, so groups[i + 1] below always exists.
    if (groups.size() != alts.size() + 1)
        return;
    // Tells a site with at least one evaluated ALT from one whose ALTs are all symbolic.
    bool evaluated = false;
    for (size_t i = 0; i < alts.size(); ++i) {
        if (VariantGetter::isSymbolic(alts[i])) {
            // The placeholder 0 keeps the later ALTs at their own index in out.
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
    // With only symbolic ALTs, out holds nothing but placeholder zeros; clearing it turns them
    // into no opinion.
    if (!evaluated)
        out.clear();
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

void DuplicateReadTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                        std::vector<double>& out) const
{
    out.clear();
    thread_local std::vector<int> counts;
    infoAsInts(getter, "AS_UNIQ_ALT_READ_COUNT", counts);
    // The comparison is strict: with unique_alt_reads at 0, no count of 0 or more is flagged.
    flagsPerAlt(counts, getter.alts().size(), [this](int c) { return c < unique_alt_reads; }, out);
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

// The mere presence of the PON key decides; its value is not read, and no option changes the
// outcome. With the key absent, out stays empty.
void PanelofNormalTNFilter::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,
                                        std::vector<double>& out) const
{
    out.clear();
    if (!getter.hasInfo("PON"))
        return;
    return out.assign(getter.alts().size(), 1);
}

void PanelofNormalTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Blacklisted site in panel of normals\"");
}
