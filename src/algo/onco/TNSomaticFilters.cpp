// The tumor/normal filters that read the run's somatic clustering model: germline, weak_evidence, slippage,
// normal_artifact and contamination.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/special_functions/beta.hpp>

#include "algo/onco/SomaticClustering.h"
#include "algo/onco/TNFilters.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/StringUtil.h"
#include "readdata/variant/VCFHeader.h"

namespace {

// log10(e): multiplying a natural log by it gives a log10, dividing a log10 by it gives a natural
// log. A TLOD of 3 becomes 3 / 0.43429 = 6.908, which is ln 1000.
constexpr double kLog10E = 0.4342944819032518;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Sum added as doubles and truncated to int after each step.
int truncatedSum(const std::vector<int>& values)
{
    // A double holds any int exactly, so the total equals the plain integer sum as long as each
    // running total fits in int. An empty list gives 0.
    double total = 0;
    for (int v : values)
        total = (int)(total + v);
    return (int)total;
}

// Signed length change of one ALT against REF: REF A with ALT ATG gives 2, REF ATG with ALT A
// gives -2, a substitution gives 0. Both lengths are cast before the subtraction so that a
// deletion comes out negative.
int lengthDiff(const VariantGetter& getter, size_t alt)
{
    return (int)getter.alts()[alt].length - (int)getter.ref().length;
}

// The (count, depth) pairs with 0 <= count <= depth < kDenseDepth, which most records' counts are: tables by
// pair give each its place in a triangle.
constexpr int kDenseDepth = 256;
// 256 * 257 / 2 = 32896 places, one for each count from 0 to depth at each depth from 0 to 255.
constexpr size_t kDensePairs = (size_t)kDenseDepth * (kDenseDepth + 1) / 2;

bool densePair(int count, int depth)
{
    return 0 <= count && count <= depth && depth < kDenseDepth;
}

// Row depth starts after the 1 + 2 + ... + depth places of the shallower rows. Depth 3, count 2
// gives 3 * 4 / 2 + 2 = 8, and the last pair (255, 255) gives 32895. The arguments must satisfy
// densePair, or the index falls in another pair's place or outside the table.
size_t densePairIndex(int count, int depth)
{
    return (size_t)depth * (size_t)(depth + 1) / 2 + (size_t)count;
}

// The values of a function of (depth, count, number) that depends on these alone, kept by the thread that worked
// them out: most records share a few depths, and the filters' functions cost many logarithms. Dense pairs have a
// place each (the last number worked out there); the others share places.
class ValueMemo {
public:
    template <typename F>
    double get(int depth, int count, double x, F&& compute)
    {
        // Other pairs are hashed: depth 300 with count 10 gives (300 * 131 + 10) % 4096 = 2446.
        // The casts to uint32_t keep the index in range for a negative argument too.
        Entry& e = densePair(count, depth)
                       ? dense[densePairIndex(count, depth)]
                       : entries[((size_t)(uint32_t)depth * 131 + (size_t)(uint32_t)count) % entries.size()];
        // The full key is compared, x exactly, since different keys can share a place. A NaN x
        // equals nothing, so its value is worked out on each call.
        if (e.depth == depth && e.count == count && e.x == x)
            return e.value;
        // The value is computed before the key is touched: if compute throws, the place still
        // holds its old key with the value that belongs to it.
        e.value = compute();
        e.depth = depth;
        e.count = count;
        e.x = x;
        return e.value;
    }

private:
    struct Entry {
        // An unused place carries depth and count -1, which no real pair of counts has, so it
        // can't be taken for a stored value.
        int depth = -1, count = -1;
        double x = 0, value = 0;
    };
    std::vector<Entry> entries = std::vector<Entry>(4096);
    std::vector<Entry> dense = std::vector<Entry>(kDensePairs);
};

// ln of the chance of alt reads of depth from a heterozygous site whose minor allele fraction is maf (either
// allele may be the minor one).
double heterozygousLogLikelihood(int depth, int alt, double maf)
{
    // A memo of its own, because the key says nothing of which function was computed: sharing it
    // with errorTailProbability would mix the two functions' values.
    thread_local ValueMemo memo;
    return memo.get(depth, alt, maf, [&] {
        const double terms[2] = {log10BinomialProbability(depth, alt, std::log10(maf)),
                                 log10BinomialProbability(depth, alt, std::log10(1 - maf))};
        // The average of the two binomials, as a natural log. With depth 1, alt 1 and maf 0.3 they
        // are 0.3 and 0.7, their sum is 1, and subtracting ln 2 leaves ln 0.5.
        return log10SumLog10(terms, terms + 2) / kLog10E - std::log(2.0);
    });
}

// P(at least alt of depth reads are errors) at error rate e, for 0 < alt <= depth.
double errorTailProbability(int depth, int alt, double e)
{
    thread_local ValueMemo memo;
    return memo.get(depth, alt, e, [&] {
        // P(X >= alt) is taken as 1 - P(X <= alt - 1): with depth 2, alt 1 and e 0.1 it is 1 -
        // 0.81 = 0.19. An alt of 0 would ask for the cdf at -1, outside the distribution's range,
        // which is why the caller deals with zero counts itself.
        boost::math::binomial_distribution<double> bin(depth, e);
        return 1 - boost::math::cdf(bin, (double)(alt - 1));
    });
}

// A text file read line by line with POSIX getline; the newline is removed.
class LineFile {
public:
    // The constructor doesn't report a failed open; callers must test ok() before next() or
    // close(), which use the handle unchecked.
    explicit LineFile(const std::string& path) : file(fopen(path.c_str(), "r")) {}
    ~LineFile() {
        if (file)
            fclose(file);
        // getline allocates and grows this buffer with malloc, so it is released with free; a file
        // that was never read leaves it null, which free accepts.
        free(buffer);
    }
    bool ok() const { return file != nullptr; }
    bool next(std::string& line) {
        // getline returns -1 both at the end of the file and on a read error, so a false result
        // doesn't tell the two apart. The length it returns includes the newline, if the last line
        // has one.
        const ssize_t n = getline(&buffer, &size, file);
        if (n < 0)
            return false;
        line.assign(buffer, (size_t)n);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return true;
    }
    // Closes the file; false (errno set) when the close fails.
    bool close() {
        // The handle is cleared before fclose, so the destructor doesn't close it a second time,
        // even when this close fails.
        FILE* f = file;
        file = nullptr;
        return fclose(f) == 0;
    }

private:
    FILE* file;
    char* buffer = nullptr;
    size_t size = 0;
};

}  // namespace

// predict as the record part followed by the model part, through one thread's buffer of prepared numbers.
#define TNFILTER_SPLIT_PREDICT(X)                                                                               \
    void X::predictInto(const VariantGetter& getter, const std::vector<unsigned char>&, Locus,                  \
                        std::vector<double>& out) const                                                         \
    {                                                                                                           \
        thread_local std::vector<double> parts;                                                                 \
        prepareInto(getter, parts);                                                                             \
        predictPrepared(getter, parts.data(), parts.size(), out);                                               \
    }

// ---- the model reference ---------------------------------------------------------------------------------------

ClusteringRef::ClusteringRef(const ClusteringRef& other)
    : clustering(other.clustering ? new SomaticClustering(*other.clustering) : nullptr), ownsClustering(true)
{
}

ClusteringRef::~ClusteringRef()
{
    // A copy owns the clone it made and deletes it here. A reference without the flag points at a
    // model that belongs to someone else and leaves it alone.
    if (ownsClustering)
        delete clustering;
}

double ClusteringRef::logVariantPrior(int length) const
{
    // A model that isn't owned may be in use elsewhere, so it is read through the lookup that
    // inserts nothing; an owned clone may store a prior it works out.
    return ownsClustering ? clustering->logVariantPrior(length) : clustering->logVariantPriorNoInsert(length);
}

namespace {

// One thread's values of one model that depend on an (alt count, depth) pair alone, with the cluster parameters
// they were computed from: a model whose clusters differ (another model, or this one after a fit) empties it.
// Dense (alt count, depth) pairs are kept in arrays by pair, the others in maps.
struct CountTable {
    std::vector<double> clusters;  // the parameters each cluster's values read, kPerCluster per cluster
    std::unordered_map<uint64_t, double> likelihood;
    std::unordered_map<uint64_t, std::vector<double>> terms;
    std::vector<double> denseLikelihood;  // by pair index; NaN until worked out
    std::vector<uint32_t> denseTerms;     // by pair index: 1 + where the pair's terms start in termPool, 0 until then
    std::vector<double> termPool;         // the terms of each pair worked out, one per cluster
    size_t termCount = 0;                 // terms per pair (the model's clusters)

    static constexpr size_t kPerCluster = 6;

    // Must run before each read of the table: it keeps the stored values when the model's cluster
    // parameters are unchanged and drops them all otherwise. The clusters are compared by value
    // and not by the model's address, so clones with equal clusters share the stored values.
    void use(const SomaticClustering& model)
    {
        bool same = clusters.size() == model.clusters.size() * kPerCluster;
        for (size_t c = 0; same && c < model.clusters.size(); ++c) {
            double now[kPerCluster];
            parametersOf(model.clusters[c], now);
            // Compared bit by bit: the smallest change in a parameter counts as a change, while a
            // NaN parameter still matches itself, which == would not allow.
            same = std::memcmp(now, &clusters[kPerCluster * c], sizeof now) == 0;
        }
        // Bounded: a table that grew past its size starts again.
        if (same && likelihood.size() + terms.size() < (1u << 18))
            return;
        // Reached when the clusters changed or when the two maps together hold 262144 entries. The
        // new parameters are recorded and the dense arrays are left empty, to be filled again with
        // their "not worked out" marks on first use.
        clusters.resize(model.clusters.size() * kPerCluster);
        for (size_t c = 0; c < model.clusters.size(); ++c)
            parametersOf(model.clusters[c], &clusters[kPerCluster * c]);
        likelihood.clear();
        terms.clear();
        denseLikelihood.clear();
        denseTerms.clear();
        termPool.clear();
        termCount = model.clusters.size();
    }
    static void parametersOf(const SomaticClustering::Cluster& cl, double* out)
    {
        const double values[kPerCluster] = {cl.alpha,   cl.beta,         cl.logWeight,
                                            cl.logNorm, cl.logNormAlpha, cl.logNormBeta};
        std::memcpy(out, values, sizeof values);
    }
    // Count in the high half, depth in the low half. Going through uint32_t keeps a negative depth
    // from spreading its sign bits over the count.
    static uint64_t key(int k, int n) { return (uint64_t(uint32_t(k)) << 32) | uint32_t(n); }

    // Allocates the array on first use after a reset. The reference lets the caller store the
    // value it works out; it holds until use() next empties the table.
    double& likelihoodOf(int k, int n)
    {
        if (denseLikelihood.empty())
            denseLikelihood.assign(kDensePairs, std::numeric_limits<double>::quiet_NaN());
        return denseLikelihood[densePairIndex(k, n)];
    }
    // The pair's terms, worked out by fill(out) on first use.
    template <typename Fill>
    const double* termsOf(int k, int n, Fill fill)
    {
        if (denseTerms.empty())
            denseTerms.assign(kDensePairs, 0);
        // The offset is stored plus one so that 0 can mean "not worked out". With three clusters
        // the first pair stores 1 and takes places 0 to 2 of the pool, the second stores 4 and
        // takes places 3 to 5.
        uint32_t& at = denseTerms[densePairIndex(k, n)];
        if (!at) {
            at = (uint32_t)(termPool.size() + 1);
            termPool.resize(termPool.size() + termCount);
            // The address is taken after the resize, which may move the pool. For the same reason
            // a returned pointer must be used before another pair's terms are added.
            fill(termPool.data() + at - 1);
        }
        return termPool.data() + at - 1;
    }
};

CountTable& countTable()
{
    // One table per thread needs no locking. The thread's ClusteringRefs share it whatever filter
    // they belong to, so work that alternates between models with different clusters empties it at
    // each switch.
    thread_local CountTable table;
    return table;
}

}  // namespace

double ClusteringRef::errorProbability(double tumorLogOdds, int altCount, int depth, int length) const
{
    // The prior first (a clone's lookup may store one), as errorProbability does.
    const double prior = logVariantPrior(length);
    CountTable& table = countTable();
    table.use(*clustering);
    if (densePair(altCount, depth) && table.termCount == clustering->clusters.size()) {
        // Only the part that depends on the counts is stored. The log odds and the prior differ
        // between alleles with the same counts, so they are applied afresh to the stored terms.
        const double* terms = table.termsOf(altCount, depth, [&](double* out) {
            clustering->countTermsOf(altCount, depth, out);
        });
        return clustering->errorProbabilityFromCountTerms(terms, tumorLogOdds, prior);
    }
    // One lookup both finds and inserts: a new key gets an empty vector, which is sized and filled
    // just below, while a known key goes straight to the result.
    auto [it, added] = table.terms.try_emplace(CountTable::key(altCount, depth));
    if (added) {
        it->second.resize(clustering->clusters.size());
        clustering->countTermsOf(altCount, depth, it->second.data());
    }
    return clustering->errorProbabilityFromCountTerms(it->second.data(), tumorLogOdds, prior);
}

double ClusteringRef::logLikelihood(int altCount, int depth) const
{
    CountTable& table = countTable();
    table.use(*clustering);
    if (densePair(altCount, depth)) {
        double& value = table.likelihoodOf(altCount, depth);
        // A NaN likelihood is worked out again each time: the same value.
        if (std::isnan(value))
            value = clustering->logLikelihood(altCount, depth);
        return value;
    }
    // The 0.0 is a placeholder that is overwritten at once when the key is new. The added flag,
    // not the value, tells whether to compute, since 0 is a possible log likelihood.
    auto [it, added] = table.likelihood.try_emplace(CountTable::key(altCount, depth), 0.0);
    if (added)
        it->second = clustering->logLikelihood(altCount, depth);
    return it->second;
}

// ---- germline ------------------------------------------------------------------------------------------------------

GermlineTNFilter::GermlineTNFilter(const std::map<std::string, std::string>& options, const TNFilterContext& context,
                                   const std::string& name)
    : SiteTNFilter(name), tumorSample(context.tumorSample), model(context.clustering)
{
    if (options.count("tumor_segments"))
        readSegmentationTable(filterTextOption(options, "tumor_segments"), tumorSample);
}

void GermlineTNFilter::readSegmentationTable(const std::string& path, const std::string& sample)
{
    // If any check below throws, the destructor still closes the file.
    LineFile in(path);
    if (!in.ok())
        throw InvalidArgument("GermlineTNFilter: cannot open segmentation table file " + path + ", " +
                              strerror(errno));
    bool header = false;
    std::string line;
    while (in.next(line)) {
        if (!line.empty() && line[0] == '#') {
            header = true;
            // The rest of the line after SAMPLE= must equal the tumor sample name exactly,
            // trailing characters included. A # line without SAMPLE= is accepted and still counts
            // as a header.
            const size_t at = line.find("SAMPLE=");
            if (at != std::string::npos && line.substr(at + 7) != sample)
                throw InvalidArgument("GermlineTNFilter: sample name in segmentation table file " + path +
                                      " does not match tumor sample name. " + strerror(errno));
            continue;
        }
        if (line.find("contig") != std::string::npos)
            continue;
        std::vector<std::string> fields;
        splitString(line.c_str(), "\t", fields);
        if (fields.size() < 4)
            throw InvalidArgument("GermlineTNFilter: Incomplete line in segmentation table file " + path + ": " +
                                  strerror(errno));
        MinorAlleleFractionSegment s;
        s.contig = fields[0];
        // The table's 1-based inclusive range becomes 0-based and half-open: 101 to 200 is stored
        // as start 100, end 200. Text that isn't a number makes stoul or stod throw.
        s.start = (int32_t)std::stoul(fields[1]) - 1;
        s.end = (int32_t)std::stoul(fields[2]);
        s.minorAlleleFraction = std::stod(fields[3]);
        segments.push_back(s);
    }
    // The test is for a # line, not for segments: a table with a header and no segments is
    // accepted, and one with segments but no # line is rejected.
    if (!header)
        throw RuntimeError("GermlineTNFilter: Empty segmentation table file " + path);
    if (!in.close())
        throw RuntimeError(formatError("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
}

// The prepare half reads the record and the filter's own settings but not the clustering model;
// the predict half brings the model in. Prepared numbers therefore stay valid when the model is
// fitted again. This holds for each filter below, and a model read added to a prepareInto would
// break it.
TNFILTER_SPLIT_PREDICT(GermlineTNFilter)

// parts: empty (no opinion), {1} (every allele 1), or {f, nlod, depth, alt, tumor AF, heterozygous ln, allele}.
void GermlineTNFilter::prepareInto(const VariantGetter& getter, std::vector<double>& parts) const
{
    parts.clear();
    const size_t n = getter.alts().size();
    thread_local std::vector<double> tlod;
    infoAsDoubles(getter, "TLOD", tlod);
    if (tlod.empty())
        return;
    // The site is judged by its strongest allele: i picks the matching entry in POPAF, NLOD, AF
    // and, after REF, in AD. The size checks that follow keep each of those reads in bounds.
    const size_t i = indexOfMax(tlod);
    thread_local std::vector<double> popaf;
    infoAsDoubles(getter, "POPAF", popaf);
    if (popaf.empty() || i >= n || popaf.size() <= i)
        return;
    // POPAF is a negative log10 frequency: 3 means f = 0.001. The two cutoffs that follow keep f
    // away from 0 and 1, where log(f) or log(1 - f) in predictPrepared would be infinite.
    const double f = std::pow(10.0, -popaf[i]);
    if (f < 1e-10)
        return;
    if (f > 0.9999999999)
        return parts.assign(1, 1.0);
    // A record without NLOD keeps 0, which leaves the germline odds unchanged; an NLOD too short
    // for allele i gives no opinion instead.
    double nlod = 0;
    if (getter.hasInfo("NLOD")) {
        thread_local std::vector<double> values;
        infoAsDoubles(getter, "NLOD", values);
        if (values.size() <= i)
            return;
        nlod = values[i] / kLog10E;
    }
    thread_local std::vector<int> ad;
    formatAsInts(getter, tumorSample, "AD", ad);
    if (ad.empty() || ad.size() < i + 2)
        return;
    const int depth = truncatedSum(ad);
    const int alt = ad[i + 1];
    // Ensures a valid binomial pair, 0 <= alt <= depth, before the count tables and the
    // heterozygous likelihood use it.
    if (depth == 0 || alt < 0 || alt > depth)
        return;
    thread_local std::vector<double> af;
    formatAsDoubles(getter, tumorSample, "AF", af);
    if (af.size() <= i)
        return;
    const double tumorAF = af[i];

    double maf = defaultMinorAlleleFraction;
    const uint32_t start = (uint32_t)getter.pos(), end = (uint32_t)getter.end();
    // Half-open overlap: a segment stored as 100 to 200 matches a record at 199 to 200 but not one
    // at 200 to 201. The first match in file order wins, so the order of overlapping segments
    // matters.
    for (const MinorAlleleFractionSegment& s : segments)
        if (s.contig == getter.contig() && start < (uint32_t)s.end && end > (uint32_t)s.start) {
            maf = s.minorAlleleFraction;
            break;
        }
    const double hetLn = heterozygousLogLikelihood(depth, alt, maf);
    parts = {f, nlod, (double)depth, (double)alt, tumorAF, hetLn, (double)i};
}

void GermlineTNFilter::predictPrepared(const VariantGetter& getter, const double* parts, size_t count,
                                       std::vector<double>& out) const
{
    out.clear();
    const size_t n = getter.alts().size();
    if (count == 1)
        return out.assign(n, 1.0);
    if (count != 7)
        return;
    const double f = parts[0], nlod = parts[1], tumorAF = parts[4], hetLn = parts[5];
    const int depth = (int)parts[2], alt = (int)parts[3];
    const size_t i = (size_t)parts[6];
    const double somLn = model.logLikelihood(alt, depth);
    const double lnPrior = model.logVariantPrior(lengthDiff(getter, i));
    // Below this tumor allele fraction a homozygous germline variant is ruled out: minus infinity
    // in log space removes its term from the sum.
    const double homTerm = tumorAF < homAltMinAlleleFraction ? kNegInf : 0;
    // ln of the chance that there is no somatic variant of this length, the complement of the
    // prior; both germline genotypes carry it.
    const double q = std::log(1 - std::exp(lnPrior));
    // Genotype priors follow f: at f = 0.001 heterozygous is 2 * 0.001 * 0.999 = 0.001998,
    // homozygous alt 0.000001 and homozygous reference 0.998001. Likelihoods are taken relative to
    // the somatic one, hence - somLn here and no likelihood in the somatic term below. Subtracting
    // nlod lowers both germline terms as the normal's log odds rise.
    const double het =
        kLog10E * (std::log(2.0) + std::log(f) + std::log(1 - f) + hetLn - somLn - nlod + q);
    const double hom = kLog10E * (homTerm + 2 * std::log(f) - nlod + q);
    const double terms[2] = {het, hom};
    // pair[0] is germline, the two genotypes summed, and pair[1] is somatic: homozygous reference
    // times the somatic prior. After normalizing, pair[0] is the germline share, given to every
    // ALT because this filter judges the whole site.
    double pair[2] = {log10SumLog10(terms, terms + 2), kLog10E * (2 * std::log(1 - f) + lnPrior)};
    normalizeFromLog10(pair, pair + 2, false, false);
    return out.assign(n, pair[0]);
}

void GermlineTNFilter::annotate(VariantContext& record, const std::vector<double>& prob, double) const
{
    // GERMQ depends on whether the two fields are present, not on whether a probability was
    // reached. annotateLine applies the same condition, and the two must stay in step for both
    // ways of writing a record to agree.
    auto tlod = record.info.find("TLOD"), popaf = record.info.find("POPAF");
    if (tlod == record.info.end() || tlod->second.empty() || popaf == record.info.end() || popaf->second.empty())
        return;
    record.setInfo("GERMQ", "%d", tnPhredQuality(prob));
}

void GermlineTNFilter::annotateLine(const VariantGetter& getter, TNLineInfo& added, const std::vector<double>& prob,
                                    double) const
{
    // A key with a value has at least one (possibly empty) value; a flag has none.
    if (!getter.infoEntry("TLOD").value || !getter.infoEntry("POPAF").value)
        return;
    added.addInt("GERMQ", tnPhredQuality(prob));
}

void GermlineTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Evidence indicates this site is germline, not somatic\"");
    header.addInfo("GERMQ", "1", "Integer", "\"Phred-scaled quality that alt alleles are not germline variants\"");
}

// ---- weak_evidence -------------------------------------------------------------------------------------------------

TumorEvidenceTNFilter::TumorEvidenceTNFilter(const std::map<std::string, std::string>&,
                                             const TNFilterContext& context, const std::string& name)
    : AlleleTNFilter(name), tumorSample(context.tumorSample), model(context.clustering)
{
}

TNFILTER_SPLIT_PREDICT(TumorEvidenceTNFilter)

// parts: empty (no opinion) or {depth, then per ALT its TLOD and alt count}.
void TumorEvidenceTNFilter::prepareInto(const VariantGetter& getter, std::vector<double>& parts) const
{
    parts.clear();
    thread_local std::vector<double> tlod;
    infoAsDoubles(getter, "TLOD", tlod);
    thread_local std::vector<int> ad;
    formatAsInts(getter, tumorSample, "AD", ad);
    if (tlod.empty() || ad.empty())
        return;
    // One count per allele (REF first) and one TLOD per ALT, or no opinion.
    if (ad.size() != tlod.size() + 1 || tlod.size() != getter.alts().size())
        return;
    int depth = 0;
    for (int v : ad)
        depth += v;
    // The layout predictPrepared relies on: depth at 0, then for ALT i its TLOD at 1 + 2 * i and
    // its count at 2 + 2 * i. Two ALTs make five numbers, from which (5 - 1) / 2 gives back 2.
    parts.push_back((double)depth);
    for (size_t i = 0; i < tlod.size(); ++i) {
        parts.push_back(tlod[i]);
        parts.push_back((double)ad[i + 1]);
    }
}

void TumorEvidenceTNFilter::predictPrepared(const VariantGetter& getter, const double* parts, size_t count,
                                            std::vector<double>& out) const
{
    out.clear();
    if (count == 0)
        return;
    const int depth = (int)parts[0];
    const size_t n = (count - 1) / 2;
    out.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double tlod = parts[1 + 2 * i];
        const int alt = (int)parts[2 + 2 * i];
        // Counts that can't form a valid pair leave the allele at error probability 0, while the
        // other alleles are still judged.
        if (alt < 0 || depth < 0 || alt > depth)
            continue;
        // The TLOD is stored as the record has it, in log10, and is converted to a natural log
        // here.
        out[i] = model.errorProbability(tlod / kLog10E, alt, depth, lengthDiff(getter, i));
    }
}

void TumorEvidenceTNFilter::merge(const TNFilter& other)
{
    // The cast is unchecked: other must be a filter of this same class.
    model.clustering->mergePriors(*static_cast<const TumorEvidenceTNFilter&>(other).model.clustering);
}

void TumorEvidenceTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Mutation does not meet likelihood threshold\"");
}

// ---- slippage ------------------------------------------------------------------------------------------------------

PolymeraseSlippageTNFilter::PolymeraseSlippageTNFilter(const std::map<std::string, std::string>& options,
                                                       const TNFilterContext& context, const std::string& name)
    : SiteTNFilter(name), tumorSample(context.tumorSample), model(context.clustering)
{
    slippageRate = filterDoubleOption(options, "slippage_rate", 0.1, 1);
    minSlippageLength = filterIntOption(options, "min_slippage_length", 8, 0);
}

TNFILTER_SPLIT_PREDICT(PolymeraseSlippageTNFilter)

// parts: empty (no opinion), {0} (every allele 0), or {alt count, depth, the slippage tail I}.
void PolymeraseSlippageTNFilter::prepareInto(const VariantGetter& getter, std::vector<double>& parts) const
{
    parts.clear();
    const size_t n = getter.alts().size();
    thread_local std::vector<int> rpa;
    infoAsInts(getter, "RPA", rpa);
    const std::string_view ru = getter.infoEntry("RU").text();
    if (rpa.empty() || ru.empty())
        return;
    if (rpa.size() == 1)
        return parts.assign(1, 0.0);
    // Length of the reference repeat in bases: unit AT repeated 3 times is 6, below a minimum of
    // 8, so the site gets 0. The product is taken in 64 bits, so large values don't overflow while
    // multiplying.
    if (minSlippageLength > (int32_t)((int64_t)ru.size() * rpa[0]))
        return parts.assign(1, 0.0);
    // Only a change of exactly one repeat unit, longer or shorter, between REF and the first ALT
    // goes on; any other change gets 0.
    if (std::abs((long)rpa[0] - (long)rpa[1]) != 1)
        return parts.assign(1, 0.0);
    thread_local std::vector<int> ad;
    formatAsInts(getter, tumorSample, "AD", ad);
    if (ad.size() < 2)
        return parts.assign(1, 0.0);
    if (n == 0 || ad[0] < 0 || ad[1] < 0)
        return;
    const int depth = truncatedSum(ad);
    if (depth - ad[0] < 0 || depth - ad[0] > depth)
        return;
    // The chance that the rate of slipped reads is at most slippageRate, starting from a uniform
    // prior and seeing ad[1] slipped and ad[0] unslipped reads. At a rate of 0.1, no reads give
    // 0.1, and one slipped read alone gives 0.1 * 0.1 = 0.01. A result of 0 is turned away next
    // because predictPrepared takes its logarithm.
    const double I = boost::math::ibeta((double)ad[1] + 1, (double)ad[0] + 1, slippageRate);
    if (I == 0)
        return parts.assign(1, 0.0);
    // The somatic model gets every non-REF read, while the tail used the first ALT's alone: AD
    // 30,4,2 stores 6 of 36 here, with the tail taken from 4 and 30.
    parts = {(double)(depth - ad[0]), (double)depth, I};
}

void PolymeraseSlippageTNFilter::predictPrepared(const VariantGetter& getter, const double* parts, size_t count,
                                                 std::vector<double>& out) const
{
    out.clear();
    const size_t n = getter.alts().size();
    if (count == 1)
        return out.assign(n, 0.0);
    if (count != 3)
        return;
    // The log odds compare the somatic likelihood with the slippage tail. The prior uses the first
    // ALT's length change, in line with the repeat counts, and the one result goes to every ALT.
    const double somLn = model.logLikelihood((int)parts[0], (int)parts[1]);
    const double lnPrior = model.logVariantPrior(lengthDiff(getter, 0));
    return out.assign(n, posteriorErrorProbability(somLn - std::log(parts[2]), lnPrior));
}

void PolymeraseSlippageTNFilter::annotate(VariantContext& record, const std::vector<double>& prob, double) const
{
    // STRQ is written whenever RPA has a value, even where the filter formed no opinion;
    // annotateLine keeps the same condition.
    auto rpa = record.info.find("RPA");
    if (rpa == record.info.end() || rpa->second.empty())
        return;
    record.setInfo("STRQ", "%d", tnPhredQuality(prob));
}

void PolymeraseSlippageTNFilter::annotateLine(const VariantGetter& getter, TNLineInfo& added,
                                              const std::vector<double>& prob, double) const
{
    if (!getter.infoEntry("RPA").value)
        return;
    added.addInt("STRQ", tnPhredQuality(prob));
}

void PolymeraseSlippageTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"Site filtered due to contraction of short tandem repeat region\"");
    header.addInfo("STRQ", "1", "Integer",
                   "\"Phred-scaled quality that alt alleles in STRs are not polymerase slippage errors\"");
}

// ---- normal_artifact -----------------------------------------------------------------------------------------------

NormalTNFilter::NormalTNFilter(const std::map<std::string, std::string>& options, const TNFilterContext& context,
                               const std::string& name)
    : SiteTNFilter(name), tumorSample(context.tumorSample), normalSample(context.normalSample),
      model(context.clustering)
{
    normalPValue = filterDoubleOption(options, "normal_p_value", 0.001, 1);
}

TNFILTER_SPLIT_PREDICT(NormalTNFilter)

// parts: empty (no opinion), {0} (every allele 0), {1} (every allele 1), or {2, the allele's NALOD}.
void NormalTNFilter::prepareInto(const VariantGetter& getter, std::vector<double>& parts) const
{
    parts.clear();
    // Without a matched normal there is nothing to compare, so no probability is given.
    if (normalSample.empty())
        return;
    thread_local std::vector<double> tlod;
    infoAsDoubles(getter, "TLOD", tlod);
    thread_local std::vector<double> nalod;
    infoAsDoubles(getter, "NALOD", nalod);
    if (tlod.empty() || nalod.empty())
        return;
    const size_t i = indexOfMax(tlod);
    thread_local std::vector<int> tad;
    formatAsInts(getter, tumorSample, "AD", tad);
    thread_local std::vector<int> nad;
    formatAsInts(getter, normalSample, "AD", nad);
    if (tad.size() < i + 2 || nad.size() < i + 2 || nalod.size() <= i)
        return;
    const int tumorAlt = tad[i + 1], normalAlt = nad[i + 1];
    const int tumorDepth = truncatedSum(tad), normalDepth = truncatedSum(nad);
    // An allele much rarer in the normal than in the tumor is no artifact of the normal. With an
    // AD of all zeros the fraction is 0 / 0, a NaN, which makes the comparison false, so the later
    // checks decide.
    if (normalAlleleFractionRatio * ((double)tumorAlt / tumorDepth) > (double)normalAlt / normalDepth)
        return parts.assign(1, 0.0);
    thread_local std::vector<int> mbq;
    infoAsInts(getter, "MBQ", mbq);
    const int q = mbq.empty() ? (int)defaultBaseQuality : mbq[0];
    // Keeps the index within the error table; a quality outside 0 to 127 gives no opinion.
    if (q < 0 || q > 127)
        return;
    const double e = phredErrorTable[q];
    // With no ALT reads in the normal the value stays 1, which is exactly P(at least 0 errors),
    // and the binomial tail is not asked for.
    double pValue = 1;
    if (normalAlt != 0) {
        if (normalAlt < 0 || normalDepth < 0 || normalAlt > normalDepth)
            return;
        pValue = errorTailProbability(normalDepth, normalAlt, e);
    }
    // So many ALT reads in the normal are too unlikely as base errors, so the site is called an
    // artifact outright. Otherwise the decision is left to NALOD and the model's somatic fraction.
    if (pValue < normalPValue)
        return parts.assign(1, 1.0);
    // The number of parts tells the cases apart: a single number is the final answer, two numbers
    // mean the posterior is still to be computed from the second. The leading 2 is not read.
    parts = {2.0, nalod[i]};
}

void NormalTNFilter::predictPrepared(const VariantGetter& getter, const double* parts, size_t count,
                                     std::vector<double>& out) const
{
    out.clear();
    const size_t n = getter.alts().size();
    if (count == 1)
        return out.assign(n, parts[0]);
    if (count != 2)
        return;
    // NALOD is converted from log10 to a natural log, and the model's overall somatic fraction
    // serves as the prior in place of one by allele length.
    return out.assign(n, posteriorErrorProbability(parts[1] / kLog10E, model.clustering->logSomaticFraction));
}

void NormalTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"artifact_in_normal\"");
}

// ---- contamination -------------------------------------------------------------------------------------------------

ContaminationTNFilter::ContaminationTNFilter(const std::map<std::string, std::string>& options,
                                             const TNFilterContext& context, const std::string& name)
    : AlleleTNFilter(name), tumorSample(context.tumorSample), model(context.clustering)
{
    contamination = defaultContamination;
    if (options.count("contamination")) {
        const std::map<std::string, double> table = readContaminationTable(filterTextOption(options, "contamination"));
        // A sample that isn't in the table keeps the default contamination.
        auto it = table.find(tumorSample);
        if (it != table.end())
            contamination = it->second;
    }
    log10Contamination = std::log10(contamination);
    log10HalfContamination = std::log10(0.5 * contamination);
}

std::map<std::string, double> ContaminationTNFilter::readContaminationTable(const std::string& path)
{
    LineFile in(path);
    if (!in.ok())
        throw InvalidArgument("ContaminationTNFilter: cannot open contamination file " + path + ", " +
                              strerror(errno));
    std::string line;
    // The first line is taken as column titles and not parsed; a file without even that line is an
    // error.
    if (!in.next(line))
        throw RuntimeError("ContaminationTNFilter: Empty input contamination file " + path);
    std::map<std::string, double> table;
    while (in.next(line)) {
        const size_t tab1 = line.find('\t');
        if (tab1 == std::string::npos)
            continue;
        // A row needs a second tab to count: a name and a value with nothing after them are
        // skipped.
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos)
            continue;
        // emplace keeps the first row of a repeated sample name. atof yields 0 for text that isn't
        // a number, and with a contamination of 0 prepareInto then gives no opinion.
        table.emplace(line.substr(0, tab1), atof(line.substr(tab1 + 1, tab2 - tab1 - 1).c_str()));
    }
    if (!in.close())
        throw RuntimeError(formatError("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
    return table;
}

TNFILTER_SPLIT_PREDICT(ContaminationTNFilter)

// parts: empty (no opinion), {0} (every allele 0), or {depth, then per ALT its alt count and the larger
// contaminant ln likelihood}, the count -1 for an allele left at 0.
void ContaminationTNFilter::prepareInto(const VariantGetter& getter, std::vector<double>& parts) const
{
    parts.clear();
    // Apart from saving work, this keeps contaminations whose logarithm would be minus infinity
    // out of the binomials below.
    if (contamination < 1e-10)
        return;
    const size_t n = getter.alts().size();
    thread_local std::vector<double> popaf;
    infoAsDoubles(getter, "POPAF", popaf);
    // A record without POPAF is treated as having frequency 0 for each ALT, since 10 to the minus
    // infinity is 0.
    if (popaf.empty())
        popaf.assign(n, std::numeric_limits<double>::infinity());
    if (popaf.size() < n)
        return;
    thread_local std::vector<int> ad;
    formatAsInts(getter, tumorSample, "AD", ad);
    if (ad.empty())
        return parts.assign(1, 0.0);
    if (ad.size() != n + 1)
        return;
    const int depth = truncatedSum(ad);
    parts.push_back((double)depth);
    for (size_t j = 0; j < n; ++j) {
        const int k = ad[j + 1];
        // Places are reserved before any check so that each ALT takes two numbers even when it is
        // skipped; -1 marks it as left at 0 until a real count replaces it.
        parts.push_back(-1);
        parts.push_back(0);
        if (k < 0 || depth < 0 || k > depth)
            continue;
        const double af = std::pow(10.0, -popaf[j]);
        // A heterozygous contaminant gives ALT reads at half the contamination, a homozygous one
        // at the full rate. With contamination 0.02 and POPAF 1, so af 0.1, the weights are 0.18
        // at rate 0.01 and 0.01 at rate 0.02; contLn instead takes many pooled contaminants at
        // rate 0.02 * 0.1 = 0.002.
        const double het = std::pow(10.0, log10BinomialProbability(depth, k, log10HalfContamination));
        const double hom = std::pow(10.0, log10BinomialProbability(depth, k, log10Contamination));
        double contLn = log10BinomialProbability(depth, k, log10Contamination - popaf[j]) / kLog10E;
        double u = std::log(2 * af * (1 - af) * het + af * af * hom);
        // Both NaNs are replaced before the maximum is taken, because a comparison with NaN is
        // false and std::max could then return the NaN itself.
        if (std::isnan(contLn))
            contLn = kNegInf;
        if (std::isnan(u))
            u = kNegInf;
        const double best = std::max(u, contLn);
        // Both contaminant likelihoods vanish (no population frequency): no opinion for this allele.
        if (best == kNegInf)
            continue;
        parts[parts.size() - 2] = (double)k;
        parts.back() = best;
    }
}

void ContaminationTNFilter::predictPrepared(const VariantGetter& getter, const double* parts, size_t count,
                                            std::vector<double>& out) const
{
    out.clear();
    const size_t n = getter.alts().size();
    if (count == 1)
        return out.assign(n, 0.0);
    if (count == 0)
        return;
    const int depth = (int)parts[0];
    out.assign(n, 0.0);
    // The second condition keeps both reads of the pair within parts.
    for (size_t j = 0; j < n && 2 + 2 * j < count; ++j) {
        const double k = parts[1 + 2 * j], best = parts[2 + 2 * j];
        if (k < 0)
            continue;
        const double somLn = model.logLikelihood((int)k, depth);
        const double lnPrior = model.logVariantPrior(lengthDiff(getter, j));
        // The larger contaminant likelihood is the strongest case against the allele, so the
        // somatic likelihood is weighed against that one. Each ALT has its own length prior and
        // result.
        out[j] = posteriorErrorProbability(somLn - best, lnPrior);
    }
}

void ContaminationTNFilter::merge(const TNFilter& other)
{
    // As in the weak evidence filter, the cast is unchecked and other must be of this class.
    model.clustering->mergePriors(*static_cast<const ContaminationTNFilter&>(other).model.clustering);
}

void ContaminationTNFilter::addHeaderLines(VCFHeader& header) const
{
    addTNFilterLine(header, filterName, "\"contamination\"");
}
