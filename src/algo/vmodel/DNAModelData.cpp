/*
 * Turns a VCF line into the numeric row a variant model reads. parseRecord reads INFO and FORMAT
 * text through LineValues, picks up to two alternates and fills the ratios, ending with derive for
 * those that depend on allele order. addNeighborFeatures then needs the parsed values of a whole
 * batch, and encodeRecord needs the allele texts. mirrorRecord changes those texts but not their
 * codes, so a mirrored record has to be encoded again. modelInput comes last: it picks columns
 * from fullRow, whose order has to match the name table, using the column lists that configure
 * built.
 */
#include "algo/vmodel/DNAModelData.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

namespace {

// A name's position is its column index: the constructor stores it in featureIndex and fullRow
// writes the value for name i at row[i]. A name moved here without its value in fullRow would give
// models the wrong column. commonFeatures also relies on index 70 being the last window mean.
const char* const kFeatureNames[DNAModelData::kFeatureCount] = {
    "QUAL", "MQRankSum", "FS", "MQ", "MQ0", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist", "AC", "DB",
    "REF", "ALT", "AD_0", "AD_2", "PL_1", "PL_2", "PL_3", "PL_1_r", "PL_5_r", "PLdiffOverDP", "DPdiffratio",
    "AD_1_r", "AD_2_r", "AD_diff_DP", "PL_12_diff_r", "AD_12_diff", "PL_12_diff_DP", "MQ_by_NBQ", "MQRS_by_DP",
    "UDP_r", "GQ_by_DP", "PL_34_diff_r", "PL_35_diff_r", "PL_01_diff", "PL_02_diff", "PL_23_diff_DP",
    "PL_13_diff_DP", "mq_prev_diff_r", "mq_after_diff_r", "pos_dist_mean", "mq_diff_mean", "qual_prev_diff_r",
    "qual_after_diff_r", "UDP_diff", "GC", "NB_20", "NB_100", "NB_200", "NB_1000", "NB_QUAL_MEAN_100",
    "NB_QUAL_MEAN_200", "NB_QUAL_MEAN_1000", "NB_MQ_MEAN_100", "NB_MQ_MEAN_200", "NB_MQ_MEAN_1000",
    "NB_NBQ_MEAN_100", "NB_NBQ_MEAN_200", "NB_NBQ_MEAN_1000", "NB_GQ_MEAN_100", "NB_GQ_MEAN_200",
    "NB_GQ_MEAN_1000", "NB_ReadPosEndDist_MEAN_100", "NB_ReadPosEndDist_MEAN_200", "NB_ReadPosEndDist_MEAN_1000",
    "NB_AD_diff_DP_MEAN_100", "NB_AD_diff_DP_MEAN_200", "NB_AD_diff_DP_MEAN_1000", "REF_ALT_inter",
    "AC_MLEAF_inter", "RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU", "RPA_0", "RPA_1_d", "RPA_2_d", "DB_present"};

// These spellings have to match kFeatureNames, because isCategorical compares by text and
// configure copies the answer into each Column. DB_present has no encoder; its column carries the
// flag from setDbPresent directly.
const char* const kCategorical[] = {"AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present"};

const std::string kBases = "ACGT";

// Gives 16 texts, each base followed by its ordered pairs: "A" is 0, "A,C" 1, "A,G" 2, "A,T" 3,
// "C" 4. Encoder uses positions as codes, so the order is part of the model's input.
std::vector<std::string> snpAltCategories() {
    std::vector<std::string> out;
    for (char x : kBases) {
        out.push_back(std::string(1, x));
        for (char y : kBases)
            if (y != x) out.push_back(std::string(1, x) + "," + y);
    }
    return out;
}

// Gives 36 texts: four references, three alternates each, and every alternate alone and then with
// the two bases left over. "A_C" is 0, "A_C,G" 1, "A_C,T" 2 and "A_G" 3. encodeRecord builds the
// same spelling from ref and alt.
std::vector<std::string> snpRefAltCategories() {
    std::vector<std::string> out;
    for (char r : kBases)
        for (char x : kBases) {
            if (x == r) continue;
            const std::string one = std::string(1, r) + "_" + x;
            out.push_back(one);
            for (char y : kBases)
                if (y != r && y != x) out.push_back(one + "," + y);
        }
    return out;
}

// Texts of one to three letters that are not one letter repeated; with firstThirdDiffer, three-letter texts
// whose first and third letters are equal are left out too. Byte order.
std::vector<std::string> shortUnits(bool firstThirdDiffer) {
    std::vector<std::string> out;
    for (char a : kBases) {
        out.push_back(std::string(1, a));
        for (char b : kBases) {
            if (b != a) out.push_back(std::string{a, b});
            for (char c : kBases) {
                // Without the flag 60 three-letter texts remain, 76 texts in all. With it 48
                // remain, 64 in all, so "ACA" is dropped while "AAC" stays.
                if (a == b && b == c) continue;
                if (firstThirdDiffer && a == c) continue;
                out.push_back(std::string{a, b, c});
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> indelAlleleCategories() {
    std::vector<std::string> out = shortUnits(true);
    // Appended after the sort so that it takes code 64, behind the 64 short texts. Values outside
    // the list then get 65.
    out.push_back("multi");
    return out;
}

std::vector<std::string> ruCategories() {
    // Position fixes the codes here too, so the lengths stand in text order: "" is 0, "10" is 1,
    // "4" is 6 and "9" is 11. The short units start at 12 with "A", and "multi" ends the list at
    // 88.
    std::vector<std::string> out = {"", "10", "11", "12", "13", "14", "4", "5", "6", "7", "8", "9"};
    for (const std::string& u : shortUnits(false)) out.push_back(u);
    out.push_back("multi");
    return out;
}

// Codes 0, 1 and 2 in this order; another text, such as an empty AC, gets 3.
const std::vector<std::string> kAcCategories = {"1,1", "1", "2"};
const std::vector<std::string> kAcMleafCategories = {"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"};

std::vector<std::string> commonFeatures() {
    std::vector<std::string> out;
    // Indexes 0 to 70 are the columns shared by both model types; dropping two leaves 69 names.
    // The columns from 71 on belong to one type or are absent from the default lists.
    for (int i = 0; i <= 70; ++i) {
        const std::string n = kFeatureNames[i];
        if (n != "MQ0" && n != "GC") out.push_back(n);
    }
    return out;
}

const std::vector<std::string>& valuesOf(const VariantContext& ctx, const std::string& key) {
    auto it = ctx.info.find(key);
    // An absent key yields the shared empty list, so a caller tests for empty() alone and copies
    // nothing.
    return it == ctx.info.end() ? emptyValueList() : it->second;
}

// The piece at index i of a value text split at ','; false beyond its pieces.
bool pieceAt(std::string_view text, size_t i, std::string_view& out) {
    // The text parameter is a copy of the view, so callers may pass one variable as both input and
    // output. An empty piece still counts as found: index 1 of "5," gives "" and true, and the
    // numeric conversion after it throws.
    size_t from = 0;
    for (; i > 0; --i) {
        const size_t comma = text.find(',', from);
        if (comma == std::string_view::npos) return false;
        from = comma + 1;
    }
    const size_t comma = text.find(',', from);
    out = text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    return true;
}

// A record's INFO and first-sample FORMAT values, read from its line through the getter: the same values, and
// the same conversion errors, as the lists of its context.
class LineValues {
public:
    // Both members are references, so the getter and the sample name must outlive this object.
    LineValues(const VariantGetter& g, const std::string& sample) : g(g), sample(sample) {}

    // The value text of an INFO key; false when the key is absent or a flag (no values).
    bool info(std::string_view key, std::string_view& text) const {
        const VariantGetter::Span s = g.infoEntry(key);
        if (!s.found() || !s.value) return false;
        text = s.text();
        return true;
    }
    // Tests presence alone, so a flag without a value counts here although info() reports false
    // for it.
    bool hasInfo(std::string_view key) const { return g.infoEntry(key).found(); }
    // The joined values of an INFO key ("" when absent or a flag).
    std::string_view infoText(std::string_view key) const {
        std::string_view t;
        return info(key, t) ? t : std::string_view();
    }
    double infoDouble(std::string_view key) const {
        std::string_view t;
        return info(key, t) && pieceAt(t, 0, t) ? std::stod(std::string(t)) : DNAModelData::kMissing;
    }
    int32_t infoInt(std::string_view key) const {
        std::string_view t;
        // The conversion stops at the first character that is not part of an integer, so "12.7"
        // reads as 12. Only an absent key or a flag gives -999.
        return info(key, t) && pieceAt(t, 0, t) ? (int32_t)std::stol(std::string(t)) : DNAModelData::kMissing;
    }
    // Value at index i of an INFO list read with the "stol" rule; 0 beyond the values.
    int32_t infoIntAt(std::string_view key, int i) const {
        std::string_view t;
        // The sign is tested before the cast to size_t, which would turn a negative index into a
        // huge one.
        return i >= 0 && info(key, t) && pieceAt(t, (size_t)i, t) ? (int32_t)std::stol(std::string(t)) : 0;
    }
    double infoDoubleAt(std::string_view key, int i) const {
        std::string_view t;
        return i >= 0 && info(key, t) && pieceAt(t, (size_t)i, t) ? std::stod(std::string(t)) : 0.0;
    }
    // The sample's value text for the key; false when absent (a "." value other than GT's counts as absent).
    bool format(std::string_view key, std::string_view& text) const {
        const VariantGetter::Span s = g.formatEntry(sample, key);
        if (!s.found()) return false;
        text = s.text();
        return true;
    }
    int32_t formatInt(std::string_view key, size_t index, int32_t fallback) const {
        std::string_view t;
        return format(key, t) && pieceAt(t, index, t) ? (int32_t)std::stol(std::string(t)) : fallback;
    }

private:
    const VariantGetter& g;
    const std::string& sample;
};

// An allele's text as alleleToString gives it: the table text of a symbolic code, else its bytes.
std::string_view alleleText(const Allele& a) {
    if (isSymbolicAllele(a)) return symbolicAlleleText((unsigned char)a.bases[0]);
    return a.bases && a.length > 0 ? std::string_view(a.bases, (size_t)a.length) : std::string_view();
}

// An alternate allele's text: a symbolic allele outside the code table has lost its text in the getter and
// reads as "<?>" (it is still not one base).
std::string_view altText(const Allele& a) {
    return VariantGetter::isSymbolic(a) && !isSymbolicAllele(a) ? std::string_view("<?>") : alleleText(a);
}

// Fisher's exact test of the strand table, as a phred value; counts scaled to about 200 above a sum of 400.
double fisherStrandPhred(int rf, int rr, int af, int ar) {
    const int sum = rf + rr + af + ar;
    if (sum > 400) {
        // Truncates each count, so a table of 400, 200, 100, 100 becomes 100, 50, 25, 25. The
        // scaled sum can fall slightly below 200.
        const double f = 200.0 / sum;
        rf = (int)(rf * f), rr = (int)(rr * f), af = (int)(af * f), ar = (int)(ar * f);
    }
    const double p0 = fisherTableProbability(rf, rr, af, ar);
    // The small margin lets a table that is equally probable, apart from rounding, count as no
    // more probable than the observed one.
    const double cut = p0 * (1 + 1e-10);
    double p = p0;
    // Walks from the observed table to both extremes with the margins fixed, adding the tables no
    // likelier than it. Each walk steps before it adds, so the observed table counts once. For 3,
    // 0, 0, 3 the start is 0.05, the opposite extreme adds 0.05, and p = 0.1 gives 10.
    for (int dir : {-1, 1}) {
        int a = rf, b = rr, c = af, d = ar;
        for (;;) {
            a += dir, b -= dir, c -= dir, d += dir;
            if (a < 0 || b < 0 || c < 0 || d < 0) break;
            const double q = fisherTableProbability(a, b, c, d);
            if (q <= cut) p += q;
        }
    }
    if (p > 1) return 0;
    const double fs = -10 * std::log10(p);
    return fs > 0 ? fs : 0;
}

// A neighbour's value truncated to an integer; false when missing (NaN, out of range or -999).
bool neighbourValue(double v, double* out) {
    // Written as a negated range test so that NaN fails it too. It must come before the cast,
    // which is undefined for a double outside the 32-bit range.
    if (!(v > -2147483648.0 && v < 2147483648.0)) return false;
    const int32_t t = (int32_t)v;
    if (t == DNAModelData::kMissing) return false;
    *out = t;
    return true;
}

// A value in whole millionths for the running window sums; NaN counts as 0, infinities are held at a bound that
// keeps a sum over any window within 64 bits.
int64_t millionths(double v) {
    constexpr double kBound = 1e12;
    if (std::isnan(v)) return 0;
    // Integer sums make a record's removal cancel its entry exactly, so no rounding error builds
    // up as a window slides. The fraction beyond six decimals is cut: 0.1234567 becomes 123456.
    return (int64_t)(std::clamp(v, -kBound, kBound) * 1e6);
}

// Recomputes the values that change when the two alternates trade places, so parseRecord and
// mirrorRecord share it. It reads the PL values, their ratios to pl0, the AD values and dp, which
// must be set first.
void derive(DNAModelData::Record& r) {
    // Takes doubles, so a depth of 0 gives an infinity or NaN where an integer division would be
    // undefined.
    auto ratio = [](double a, double b) { return a / b; };
    r.pl12DiffR = r.pl1R - r.pl2R;
    int32_t pls[3] = {r.pl0, r.pl1, r.pl2};
    std::sort(pls, pls + 3);
    // The middle of the three sorted values: 30, 0, 50 gives 30. When the smallest is 0, this is
    // the gap to the second-best genotype.
    r.plDiff = pls[1];
    r.plDiffOverDp = ratio(r.plDiff, (double)r.dp + 1);
    r.ad12Diff = r.ad1 - r.ad2;
    r.pl02Diff = r.pl2 - r.pl0;
    r.pl12DiffDp = ratio((double)r.pl1 - r.pl2, r.dp);
    r.pl01Diff = r.pl1 - r.pl0;
    r.pl23DiffDp = ratio((double)r.pl2 - r.pl3, r.dp);
    r.pl13DiffDp = ratio((double)r.pl1 - r.pl3, r.dp);
    r.pl35DiffR = r.pl3R - r.pl5R;
    r.pl34DiffR = r.pl3R - r.pl4R;
}

}  // namespace

double getInfoDouble(const VariantContext& ctx, const std::string& key) {
    const auto& v = valuesOf(ctx, key);
    return v.empty() ? DNAModelData::kMissing : std::stod(v[0]);
}

// The index counts within the value list of the key, so a list that is too short gives the
// fallback just as an empty one does. A value that is present but not numeric throws.
int32_t getFormatInt(const VariantContext& ctx, const std::string& sample, const std::string& key, size_t index,
                     int32_t fallback) {
    const auto& v = ctx.getFormat(sample, key);
    return index < v.size() ? (int32_t)std::stol(v[index]) : fallback;
}

// Works with logarithms because the factorials themselves soon exceed a double's range. For 3, 0,
// 0, 3 it is 3!^4 / (3!^4 * 6!) times 3!^4, that is 36 / 720 = 0.05. Counts must not be negative;
// fisherStrandPhred stops its walk before passing one.
double fisherTableProbability(int a, int b, int c, int d) {
    return std::pow(10.0, log10Factorial(a + b) + log10Factorial(c + d) + log10Factorial(a + c) +
                              log10Factorial(b + d) - log10Factorial(a) - log10Factorial(b) - log10Factorial(c) -
                              log10Factorial(d) - log10Factorial(a + b + c + d));
}

template <typename T>
DNAModelData::Encoder<T>::Encoder(const std::vector<T>& categories) : list(categories) {
    // emplace keeps the first entry, so a repeated category would keep its first position.
    for (size_t i = 0; i < list.size(); ++i) codes.emplace(list[i], (int32_t)i);
}

template <typename T>
int32_t DNAModelData::Encoder<T>::encode(const T& value) const {
    auto it = codes.find(value);
    // Unknown values share one code just past the known ones. An encoder built from an empty list
    // therefore returns 0 for everything.
    return it == codes.end() ? (int32_t)codes.size() : it->second;
}

// The template's bodies are in this source file, so other units can link only to the types
// instantiated here. A new category type needs its own line.
template class DNAModelData::Encoder<std::string>;
template class DNAModelData::Encoder<bool>;

// The braces fill Encoders by member order: ac, ref, alt, third, db, acMleaf. The third list is
// the REF_ALT texts for SNPs and the repeat units for INDELs. The INDEL acMleaf list is empty
// since encodeRecord does not use it. The category lists are namespace-level objects, so they must
// be initialised before an object of this class is built.
DNAModelData::DNAModelData()
    : snp{Encoder<std::string>(kAcCategories), Encoder<std::string>({"A", "C", "G", "T"}),
          Encoder<std::string>(snpAltCategories()), Encoder<std::string>(snpRefAltCategories()),
          Encoder<bool>({false, true}), Encoder<std::string>(kAcMleafCategories)},
      indel{Encoder<std::string>(kAcCategories), Encoder<std::string>(indelAlleleCategories()),
            Encoder<std::string>(indelAlleleCategories()), Encoder<std::string>(ruCategories()),
            Encoder<bool>({false, true}), Encoder<std::string>({})} {
    for (int i = 0; i < kFeatureCount; ++i) {
        featureNames.push_back(kFeatureNames[i]);
        featureIndex[kFeatureNames[i]] = i;
    }
}

const std::vector<std::string>& DNAModelData::defaultSnpFeatures() {
    // Built once on the first call and then shared, so the returned reference stays valid. The
    // list has 71 names, the 69 common ones and the two SNP interactions.
    static const std::vector<std::string> list = [] {
        std::vector<std::string> v = commonFeatures();
        v.push_back("REF_ALT_inter");
        v.push_back("AC_MLEAF_inter");
        return v;
    }();
    return list;
}

const std::vector<std::string>& DNAModelData::defaultIndelFeatures() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> v = commonFeatures();
        for (const char* n : {"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"}) v.push_back(n);
        return v;
    }();
    return list;
}

bool DNAModelData::isCategorical(const std::string& name) {
    for (const char* c : kCategorical)
        if (name == c) return true;
    return false;
}

void DNAModelData::configure(uint64_t version, const std::map<std::string, std::string>& params,
                             const std::vector<std::string>& snpNames, const std::vector<std::string>& indelNames) {
    modelVersion = version;
    // An explicit entry wins over the version rule. Text that is not a number parses as 0, which
    // turns mirroring off.
    auto it = params.find("mirror");
    if (it != params.end())
        mirrorMode = (int32_t)strtol(it->second.c_str(), nullptr, 10);
    else
        mirrorMode = version > 20220111 ? 2 : 0;
    // Both lists are built locally and moved in at the end, so an unknown name leaves the earlier
    // columns in place. The version and mirror mode have already changed by then.
    std::vector<Column> lists[2];
    const std::vector<std::string>* names[2] = {&snpNames, &indelNames};
    for (int k = 0; k < 2; ++k)
        for (const std::string& n : *names[k]) {
            auto f = featureIndex.find(n);
            if (f == featureIndex.end())
                throw InvalidArgument("DNAModel: model file does not match the software version. You may want to use "
                                      "a newer software version.");
            // The name pointer refers to the key stored in featureIndex. Map keys do not move on
            // insertion, so it stays valid as long as that entry exists.
            lists[k].push_back({&f->first, f->second, isCategorical(n)});
        }
    snpColumns = std::move(lists[0]);
    indelColumns = std::move(lists[1]);
}

void DNAModelData::parseRecord(const VariantGetter& record, const VCFHeader& header, Record& out) {
    // Static because LineValues keeps a reference to the sample name. A header without samples
    // then reads with an empty name.
    static const std::string kNoSample;
    const std::string& sample = header.samples.empty() ? kNoSample : header.samples[0];
    const LineValues v(record, sample);

    out.ref = alleleText(record.ref());
    // Starts as SNP when the reference is one character long; a chosen alternate of another length
    // turns it into INDEL below.
    out.type = out.ref.size() != 1 ? 1 : 0;
    const std::vector<Allele>& alleles = record.alts();
    const int nAlts = (int)alleles.size();
    auto alt = [&](int i) { return altText(alleles[(size_t)i]); };

    // Genotype: the allele counts, reference first; an index outside the alleles counts nothing.
    int fewCounts[16] = {};
    std::vector<int> moreCounts;
    // Index 0 is the reference, so up to 15 alternates fit the fixed array of 16. From 16 on the
    // vector supplies nAlts + 1 slots.
    if (nAlts >= 16) moreCounts.assign((size_t)nAlts + 1, 0);
    int* const counts = nAlts < 16 ? fewCounts : moreCounts.data();
    std::string_view gtText;
    const std::string gt(v.format("GT", gtText) ? gtText : std::string_view());
    int ploidy = 0;
    // Each step reads one allele and skips one separator, so '/' and '|' are treated alike. "0/1"
    // counts alleles 0 and 1 with ploidy 2, and "10|2" advances by 3 after its first number. A '.'
    // raises the ploidy but counts no allele.
    for (size_t p = 0; p < gt.size();) {
        if (gt[p] == '.') {
            ++ploidy;
            p += 2;
            continue;
        }
        size_t used = 0;
        const int idx = std::stoi(gt.substr(p), &used);
        if (idx >= 0 && idx <= nAlts) ++counts[idx];
        ++ploidy;
        p += used + 1;
    }
    out.ploidy = ploidy;
    out.altCount = 0;
    out.gvcf = false;
    // Leaves before the position and the INFO values are read, so those fields keep their defaults
    // and type -1 marks the record as not modelled.
    if (nAlts == 0) {
        out.type = -1;
        return;
    }
    int candidates = nAlts;
    bool needCount = false;
    if (alt(nAlts - 1) == "<NON_REF>") {
        out.gvcf = true;
        candidates = nAlts - 1;
        // Skips a gVCF record that has no real alternate or whose genotype is all reference. An
        // empty genotype matches as well, since both sides are 0.
        if (candidates == 0 || counts[0] == ploidy) {
            out.type = -1;
            return;
        }
        needCount = true;
    }
    // One past the last allele index, standing for an unused slot. Lookups with it run beyond
    // their lists and give the fallback: 0 for AD, RPA and MLEAF, -999 for PL. With one alternate
    // it is 2, whose PL index g(0, 2) = 3 lies just past the three diploid values.
    const int none = nAlts + 1;
    int chosen[2] = {none, none};
    for (int i = 0; i < candidates; ++i) {
        // In a gVCF record only alternates present in the genotype are taken; otherwise the first
        // two are taken whatever the genotype says. Scanning upward keeps chosen[0] below
        // chosen[1], which the PL index needs.
        if (needCount && counts[i + 1] == 0) continue;
        if (out.altCount == 2) break;
        chosen[out.altCount++] = i + 1;
        const std::string_view text = alt(i);
        if (text.size() != 1) out.type = 1;
        if (!out.alt.empty()) out.alt += ',';
        out.alt += text;
    }
    const int a = chosen[0], b = chosen[1];

    if (out.gvcf) {
        // Builds the allele count text from the genotype: 1/2 gives "1,1", 0/1 gives "1" and 1/1
        // gives "2". These are the spellings in kAcCategories.
        if (out.altCount == 2)
            out.ac = "1,1";
        else if (out.altCount == 1)
            out.ac = counts[0] > 0 ? "1" : "2";
    } else {
        out.ac = v.infoText("AC");
    }

    out.alt1 = a;
    out.alt2 = b;
    out.pos = (uint32_t)record.pos();
    out.qual = record.qual();
    out.mqRankSum = v.infoDouble("MQRankSum");
    out.fs = v.infoDouble("FS");
    out.mq = v.infoDouble("MQ");
    out.mq0 = v.infoInt("MQ0");
    out.sor = v.infoDouble("SOR");
    out.dp = v.infoInt("DP");
    out.qd = v.infoDouble("QD");
    out.nbq = v.infoDouble("NBQ");
    out.gq = v.formatInt("GQ", 0, kMissing);
    out.gc = v.infoDouble("GC");
    out.sampleDp = v.formatInt("DP", 0, kMissing);
    out.udp = v.infoInt("UDP");
    out.readPosEndDist = v.infoDouble("ReadPosEndDist");
    out.entropy = v.infoDouble("Entropy");
    out.db = v.hasInfo("DB");

    if (out.gvcf) {
        // Missing is -999, so a negative value means there is nothing to keep. RAW_MQ is a sum of
        // squares over the reads: 360000 at depth 100 gives sqrt(3600) = 60. The depth test rules
        // out a division by zero.
        if (out.mq < 0 && out.dp >= 1) {
            const double raw = v.infoDouble("RAW_MQ");
            if (raw >= 0) out.mq = std::sqrt(raw / out.dp);
        }
        if (out.qd < 0 && out.sampleDp > 0) out.qd = out.qual / out.sampleDp;
        if (out.fs < 0 && out.sor < 0) {
            int sb[4];
            bool ok = true;
            for (int i = 0; i < 4 && ok; ++i) {
                sb[i] = v.formatInt("SB", (size_t)i, kMissing);
                // A missing or negative count ends the loop, so the array is read below only when
                // its four entries are set.
                ok = sb[i] >= 0;
            }
            if (ok) {
                // Adding 1 to each count keeps the ratios finite when a strand has no reads. Four
                // equal counts give log((1 + 1) * 1 / 1), about 0.69.
                const double rf = sb[0] + 1.0, rr = sb[1] + 1.0, af = sb[2] + 1.0, ar = sb[3] + 1.0;
                out.sor = std::log((rf * ar / (rr * af) + rr * af / (rf * ar)) *
                                   (std::min(rf, rr) / std::max(rf, rr)) / (std::min(af, ar) / std::max(af, ar)));
                // With two reads or fewer the strand test is not run and fs stays at -999.
                if (sb[0] + sb[1] + sb[2] + sb[3] > 2) out.fs = fisherStrandPhred(sb[0], sb[1], sb[2], sb[3]);
            }
        }
    }

    // Position of diploid genotype j/k, j <= k, in the PL list. Alleles 1 and 2 give positions 0
    // to 5 in order; alleles 1 and 3 give 0, 1, 2, 6, 7, 9.
    auto g = [](int j, int k) { return k * (k + 1) / 2 + j; };
    const int plAt[6] = {0, g(0, a), g(a, a), g(0, b), g(a, b), g(b, b)};

    const double m1 = v.infoDoubleAt("MLEAF", a - 1), m2 = v.infoDoubleAt("MLEAF", b - 1);
    // An unused second slot reads as 0, so the difference tells the cases apart: 0.5 and 0.5 give
    // 0, a lone 0.5 gives 0.5, a lone 1.0 gives 1. An absent MLEAF also gives 0 and takes the pair
    // text. The texts have to match kAcMleafCategories.
    out.mleaf = m1 - m2 == 0 ? "[0.5, 0.5]" : m1 - m2 == 0.5 ? "[0.5]" : "[1.0]";
    out.ru = v.infoText("RU");
    out.rpa0 = v.infoIntAt("RPA", 0);
    out.rpa1 = v.infoIntAt("RPA", a);
    out.rpa2 = v.infoIntAt("RPA", b);
    out.rpa1D = out.rpa1 - out.rpa0;
    out.rpa2D = out.rpa2 - out.rpa0;
    out.ad0 = v.formatInt("AD", 0, 0);
    out.ad1 = v.formatInt("AD", (size_t)a, 0);
    out.ad2 = v.formatInt("AD", (size_t)b, 0);
    int32_t* pl[6] = {&out.pl0, &out.pl1, &out.pl2, &out.pl3, &out.pl4, &out.pl5};
    for (int i = 0; i < 6; ++i) *pl[i] = v.formatInt("PL", (size_t)plAt[i], kMissing);

    // A double divisor, so pl0 = 0 gives an infinity or NaN. Missing values divide like others:
    // with pl0 = 30, a missing PL gives -33.3.
    const double pl0 = out.pl0;
    out.pl5R = out.pl5 / pl0;
    out.pl1R = out.pl1 / pl0;
    out.pl2R = out.pl2 / pl0;
    out.pl3R = out.pl3 / pl0;
    out.pl4R = out.pl4 / pl0;
    out.dpDiffRatio = ((double)out.dp - out.sampleDp) * 100 / ((double)out.dp + 1);
    out.ad1R = ((double)out.ad1 + 1) / ((double)out.ad0 + 1);
    out.ad2R = ((double)out.ad2 + 1) / ((double)out.ad0 + 1);
    // Uses the larger alternate depth, so swapping the alleles leaves it unchanged and
    // mirrorRecord need not touch it. At depth 0 it is infinite or NaN, which millionths handles
    // in the window sums.
    out.adDiffDp = ((double)std::max(out.ad1, out.ad2) - out.ad0) / out.dp;
    derive(out);
    out.mqByNbq = (out.mq + 1) / (out.nbq + 1);
    out.mqrsByDp = (out.mqRankSum + 1) / ((double)out.dp + 1);
    out.udpDiff = out.udp - out.dp;
    out.udpR = (double)out.dp / out.udp;
    out.gqByDp = ((double)out.gq + 1) / ((double)out.dp + 1);
}

void DNAModelData::setDbPresent(std::vector<Record>& records, int32_t flag) {
    for (Record& r : records) r.dbPresent = flag;
}

// Requires ascending positions on one contig and records already parsed. It reads the neighbours'
// parsed values and writes only neighbour fields, so earlier results do not disturb later ones.
void DNAModelData::addNeighborFeatures(std::vector<Record>& records) {
    const size_t n = records.size();
    for (size_t k = 0; k < n; ++k) {
        Record& r = records[k];
        const int64_t c = r.pos;
        const Record* prev = k > 0 && c - (int64_t)records[k - 1].pos <= 1000 ? &records[k - 1] : nullptr;
        const Record* next = k + 1 < n && (int64_t)records[k + 1].pos - c <= 1000 ? &records[k + 1] : nullptr;
        // A side with no record within 1000 positions contributes -999 to the mean. With only a
        // next record 101 away the mean is (-999 + 101) / 2 = -449.
        const double dPrev = prev ? (double)(c - prev->pos) : kMissing;
        const double dNext = next ? (double)((int64_t)next->pos - c) : kMissing;
        r.posDistMean = (dPrev + dNext) / 2;
        double v;
        const double mPrev = prev && neighbourValue(prev->mq, &v) ? r.mq - v : kMissing;
        const double mNext = next && neighbourValue(next->mq, &v) ? r.mq - v : kMissing;
        r.mqPrevDiffR = mPrev / r.mq;
        r.mqAfterDiffR = mNext / r.mq;
        r.mqDiffMean = (mPrev + mNext) / 2;
        const double qPrev = prev && neighbourValue(prev->qual, &v) ? r.qual - v : kMissing;
        const double qNext = next && neighbourValue(next->qual, &v) ? r.qual - v : kMissing;
        r.qualPrevDiffR = qPrev / r.qual;
        r.qualAfterDiffR = qNext / r.qual;
    }

    const int64_t widths[4] = {20, 100, 200, 1000};
    for (int w = 0; w < 4; ++w) {
        const int64_t half = widths[w];
        size_t lo = 0, hi = 0;
        int64_t qual = 0, mq = 0, nbq = 0, gq = 0, rped = 0, adDiff = 0;
        // Adds a record with sign 1 and removes it with -1. The gq sum holds plain integers, so
        // its mean below has no division by 1e6.
        auto enter = [&](const Record& r, int sign) {
            qual += sign * millionths(r.qual);
            mq += sign * millionths(r.mq);
            nbq += sign * millionths(r.nbq);
            gq += sign * (int64_t)r.gq;
            rped += sign * millionths(r.readPosEndDist);
            adDiff += sign * millionths(r.adDiffDp);
        };
        for (size_t k = 0; k < n; ++k) {
            Record& r = records[k];
            const int64_t c = r.pos;
            while (hi < n && (int64_t)records[hi].pos <= c + half) enter(records[hi++], 1);
            while (lo < hi && (int64_t)records[lo].pos < c - half) enter(records[lo++], -1);
            // The window covers c - half to c + half, both ends included, and lo and hi only move
            // forward. It always holds the record itself, so count is at least 1 and can divide.
            // For positions 100, 115, 130 and half 20 the neighbour counts are 1, 2, 1.
            const int64_t count = (int64_t)(hi - lo);
            const int32_t others = (int32_t)(count - 1);
            if (w == 0) {
                r.nb20 = others;
                continue;
            }
            (w == 1 ? r.nb100 : w == 2 ? r.nb200 : r.nb1000) = others;
            const int m = w - 1;
            r.nbQualMean[m] = (double)qual / count / 1e6;
            r.nbMqMean[m] = (double)mq / count / 1e6;
            r.nbNbqMean[m] = (double)nbq / count / 1e6;
            r.nbGqMean[m] = (double)gq / count;
            r.nbReadPosEndDistMean[m] = (double)rped / count / 1e6;
            r.nbAdDiffDpMean[m] = (double)adDiff / count / 1e6;
        }
    }
}

void DNAModelData::encodeRecord(Record& r) const {
    // Anything but type 0 takes the INDEL path, in step with columns(). The joined texts must
    // match the SNP lists: "A" with "G,T" gives "A_G,T".
    if (r.type == 0) {
        r.refAlt = r.ref + "_" + r.alt;
        r.acMleaf = r.ac + "_" + r.mleaf;
        r.acCode = snp.ac.encode(r.ac);
        r.dbCode = snp.db.encode(r.db);
        r.refCode = snp.ref.encode(r.ref);
        r.altCode = snp.alt.encode(r.alt);
        r.acMleafCode = snp.acMleaf.encode(r.acMleaf);
        r.refAltCode = snp.third.encode(r.refAlt);
        return;
    }
    r.ruLength = (int32_t)r.ru.size();
    int letters[4] = {};
    for (char c : r.ru) {
        const size_t i = kBases.find(c);
        if (i != std::string::npos) ++letters[i];
    }
    // Adding 0.25 for each of four letters and 1 to the length makes the shares sum to 1 for a
    // unit of plain bases. "AC" gives 1.25 / 3 for A and C and 0.25 / 3 for G and T; an empty unit
    // gives 0.25 each. Other characters count in the length only.
    const double denominator = r.ruLength + 1.0;
    r.ruAR = (letters[0] + 0.25) / denominator;
    r.ruCR = (letters[1] + 0.25) / denominator;
    r.ruGR = (letters[2] + 0.25) / denominator;
    r.ruTR = (letters[3] + 0.25) / denominator;
    // Units up to three characters stand for themselves, 4 to 14 become their length as text, and
    // longer ones become "multi", matching ruCategories.
    const std::string ruCategory =
        r.ruLength < 4 ? r.ru : r.ruLength < 15 ? std::to_string(r.ruLength) : std::string("multi");
    r.acCode = indel.ac.encode(r.ac);
    r.dbCode = indel.db.encode(r.db);
    r.refCode = indel.ref.encode(r.ref.size() < 4 ? r.ref : std::string("multi"));
    // The length is that of the joined text, so the pair "A,C" passes as three characters, is not
    // in the list and gets code 65.
    r.altCode = indel.alt.encode(r.alt.size() < 4 ? r.alt : std::string("multi"));
    r.ruCode = indel.third.encode(ruCategory);
}

void DNAModelData::fullRow(const Record& r, double* row) {
    const double head[] = {r.qual,       r.mqRankSum,      r.fs,           r.mq,         (double)r.mq0,
                           r.sor,        (double)r.dp,     r.qd,           r.nbq,        (double)r.gq,
                           r.entropy,    r.readPosEndDist, (double)r.acCode, (double)r.dbCode, (double)r.refCode,
                           (double)r.altCode, (double)r.ad0, (double)r.ad2, (double)r.pl1, (double)r.pl2,
                           (double)r.pl3, r.pl1R,          r.pl5R,         r.plDiffOverDp, r.dpDiffRatio,
                           r.ad1R,       r.ad2R,           r.adDiffDp,     r.pl12DiffR,  (double)r.ad12Diff,
                           r.pl12DiffDp, r.mqByNbq,        r.mqrsByDp,     r.udpR,       r.gqByDp,
                           r.pl34DiffR,  r.pl35DiffR,      (double)r.pl01Diff, (double)r.pl02Diff, r.pl23DiffDp,
                           r.pl13DiffDp, r.mqPrevDiffR,    r.mqAfterDiffR, r.posDistMean, r.mqDiffMean,
                           r.qualPrevDiffR, r.qualAfterDiffR, (double)r.udpDiff, r.gc, (double)r.nb20,
                           (double)r.nb100, (double)r.nb200, (double)r.nb1000};
    // Ties this block to names 0 to 52. The window means fill 53 to 70, the tail 71 to 81, and the
    // assert below checks the total in debug builds.
    static_assert(sizeof(head) / sizeof(head[0]) == 53);
    int p = 0;
    for (double v : head) row[p++] = v;
    for (const double* means : {r.nbQualMean, r.nbMqMean, r.nbNbqMean, r.nbGqMean, r.nbReadPosEndDistMean,
                                r.nbAdDiffDpMean})
        for (int i = 0; i < 3; ++i) row[p++] = means[i];
    const double tail[] = {(double)r.refAltCode, (double)r.acMleafCode, r.ruAR, r.ruCR, r.ruGR, r.ruTR,
                           (double)r.ruCode,     (double)r.rpa0,        (double)r.rpa1D, (double)r.rpa2D,
                           (double)r.dbPresent};
    for (double v : tail) row[p++] = v;
    assert(p == kFeatureCount);
}

void DNAModelData::modelInput(const Record& record, std::vector<double>& out) const {
    // Needs an encoded record, since the row takes its categorical columns from the code fields.
    // The full row is built first, then reduced to the configured columns in their order.
    double row[kFeatureCount];
    fullRow(record, row);
    const std::vector<Column>& cols = columns(record);
    out.resize(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) out[i] = row[cols[i].index];
}

bool DNAModelData::mirrorRecord(Record& r) const {
    if (mirrorMode == 0 || r.ploidy > 2 || r.altCount != 2) return false;
    // Mode 1 admits only INDEL records with a repeat unit; other nonzero modes take every record
    // that passed the test above.
    if (mirrorMode == 1 && (r.type != 1 || r.ru.empty())) return false;
    std::swap(r.alt1, r.alt2);
    const size_t comma = r.alt.find(',');
    assert(comma != std::string::npos);
    r.alt = r.alt.substr(comma + 1) + "," + r.alt.substr(0, comma);
    std::swap(r.rpa1, r.rpa2);
    std::swap(r.rpa1D, r.rpa2D);
    std::swap(r.ad1R, r.ad2R);
    std::swap(r.ad1, r.ad2);
    // A haploid PL list has one value per allele, so with alleles 1 and 2 the slots pl1 and pl2
    // already hold the two alternates.
    if (r.ploidy == 1) {
        std::swap(r.pl1, r.pl2);
        std::swap(r.pl1R, r.pl2R);
    } else {
        // Diploid slots pl1 and pl2 are 0/a and a/a, pl3 and pl5 are 0/b and b/b, so they trade in
        // pairs. pl0 and pl4, which is a/b, stay the same.
        std::swap(r.pl1, r.pl3);
        std::swap(r.pl2, r.pl5);
        std::swap(r.pl1R, r.pl3R);
        std::swap(r.pl2R, r.pl5R);
    }
    // Has to follow the swaps, because it rebuilds the PL and AD differences from the exchanged
    // values.
    derive(r);
    return true;
}
