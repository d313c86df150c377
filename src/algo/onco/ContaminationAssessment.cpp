/*
 * Estimates the percentage of foreign bases per sample, per read group or over all reads, from
 * sites where the genotype VCF has 1/1 and its ALT is the population's minor allele. In each step
 * exec() picks the sites, buildPileups() collects their bases and calcReadEst() turns them into
 * site records with packed base codes. merge() joins these into total. close() then has
 * estimateCategory() trim outliers, sum log probabilities over a grid of mixtures and write a row
 * with an interval. init() must run before engines are created, since they clone its caches and
 * use its tables.
 */
#include "algo/onco/ContaminationAssessment.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unistd.h>

#include <boost/math/special_functions/beta.hpp>

#include "algo/OptionTable.h"
#include "algo/onco/OncoCommon.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/OutputFiles.h"
#include "base/ParallelFor.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

namespace {

Logger logger("ContaminationAssessment");

const Option kOptions[] = {
    {"type", 1, 0, "Estimate type SAMPLE,READGROUP or META (default: META)"},
    {"min_base_qual", 1, 0, "Min base qual (default: 20)"},
    {"min_map_qual", 1, 0, "Min mapping qual (default: 20)"},
    {"trim_frac", 1, 0, "Most fraction of sites should be trimmed (default: 0.01)"},
    {"beta_thresh", 1, 0, nullptr},
    {"trim_thresh", 1, 0, "Threshold for p(f>=0.5) to trim (default: 0.95)"},
    {"precision", 1, 0, "Estimation precision on percent (default: 0.1)"},
    {"min_basecount", 1, 0, "Minimal base count in a lane/sample (default: 500)"},
    {"population", 1, 0, "Select the population name (default: CEU)"},
    {"trim_interval", 1, 0, nullptr},
    {"min_depth", 1, 0, nullptr},
    {"min_genotype_depth", 1, 0, nullptr},
    {"min_genotype_ratio", 1, 0, nullptr},
    {"min_ug_likelihood", 1, 0, nullptr},
    {"pop_vcf", 1, 0, "Population vcf"},
    {"genotype_vcf", 1, 0, "Genotype vcf for input samples"},
    {"base_report", 1, 0, "Base report file name"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The values are positions in kOptions, as table.next() reports them through index; a new option
// must go at the same place in both lists.
enum { kType, kMinBaseQual, kMinMapQual, kTrimFrac, kBetaThresh, kTrimThresh, kPrecision, kMinBasecount,
       kPopulation, kTrimInterval, kMinDepth, kMinGenotypeDepth, kMinGenotypeRatio, kMinUgLikelihood, kPopVcf,
       kGenotypeVcf, kBaseReport, kReadFlagMask };

constexpr int kFixedMaskBits = 0x320204;

// Base codes (A 0, C 1, G 2, T 3, anything else 4) and the error probability of each base quality, filled
// before any walker starts.
uint8_t baseCode[256];
const char baseLetters[] = "ACGT";
double errProb[257];

// Only capital letters get a code, so a lower-case base counts as 4. A quality q means an error of
// 10^(-q/10): 20 gives 0.01, and quality 0 gives 1.
void fillTables()
{
    for (int i = 0; i < 256; ++i)
        baseCode[i] = 4;
    for (int i = 0; i < 4; ++i)
        baseCode[static_cast<unsigned char>(baseLetters[i])] = static_cast<uint8_t>(i);
    errProb[0] = 1.0;
    for (int q = 1; q <= 256; ++q)
        errProb[q] = std::pow(10.0, -q / 10.0);
}

// gtAlt and alleles carry meaning only where siteFlags has the matching bit: the vector is resized
// but not reset from step to step, so old values can remain in it.
struct SiteInfo {
    uint8_t ref = 0;
    uint8_t gtAlt = 0;
    PopulationAlleles alleles;
};

// In flags, the value 1 says that the base passed the quality limits, the value 2 that it belongs
// to the category being counted; calcReadEst() clears and sets the latter for each category in
// turn.
struct PileupEntry {
    const Read* read;
    uint8_t base;
    uint8_t qual;
    int32_t flags;
};

// Prints the entries that have all bits of mask, so 0 prints the whole pileup. The lines are
// sorted as text, which makes the dump independent of read order. The base appears as its
// character code, 65 for A, and as 0 when it has no letter.
void dumpPileup(FILE* out, const std::vector<PileupEntry>& pileup, int mask)
{
    std::vector<std::string> texts;
    char buf[1024];
    for (const PileupEntry& e : pileup) {
        if ((e.flags & mask) != mask)
            continue;
        snprintf(buf, sizeof buf, "%s %d %d %d", e.read->name ? e.read->name : "", e.read->mapq,
                 e.base < 4 ? baseLetters[e.base] : 0, e.qual);
        texts.push_back(buf);
    }
    std::sort(texts.begin(), texts.end());
    for (const std::string& t : texts)
        fprintf(out, "%s\n", t.c_str());
    fprintf(out, "Total cnt = %lu\n", static_cast<unsigned long>(texts.size()));
}

} // namespace

// ---- parsing helpers ------------------------------------------------------------------------------------------

bool parsePopulationAlleles(const char* info, const std::string& population, PopulationAlleles& out)
{
    // Reads an entry such as CEU={C=0.8,T=0.2}: here major is C, minor is T and maf is 0.2. If the
    // first allele has 0.3, the roles swap and maf is 0.3. out may be partly filled when false
    // comes back, so use it only after true.
    if (population.empty())
        return false;
    const std::string text(info);
    size_t from = 0, brace = std::string::npos;
    for (;;) {
        const size_t at = text.find(population, from);
        if (at == std::string::npos)
            return false;
        brace = text.find('{', at);
        if (brace == std::string::npos)
            return false;
        // The name counts only when exactly one character, such as '=', stands between it and the
        // brace. Otherwise the search goes on after that brace, so a name mentioned earlier in the
        // column does not end it.
        if (brace == at + population.size() + 1)
            break;
        from = brace + 1;
    }
    const size_t close = text.find('}', brace);
    if (close == std::string::npos)
        return false;
    const size_t comma = text.find(',', brace);
    if (comma == std::string::npos)
        return false;
    const uint8_t first = static_cast<uint8_t>(text[brace + 1]);
    const uint8_t second = comma + 1 < text.size() ? static_cast<uint8_t>(text[comma + 1]) : 0;
    out.major = first;
    out.minor = second;
    const size_t eq = text.find('=', brace);
    if (eq == std::string::npos || eq > comma)
        return false;
    // strtod() stops at the comma, so only the first allele's frequency is read; the second
    // allele's is taken as the rest.
    const double f = strtod(text.c_str() + eq + 1, nullptr);
    if (f > 0.5) {
        out.major = first;
        out.minor = second;
        out.maf = 1 - f;
    } else {
        out.major = second;
        out.minor = first;
        out.maf = f;
    }
    return true;
}

bool isHomVarGenotype(const char* format, const char* samples, int sampleIndex)
{
    // GT is looked up by its place in the format: with GT:AD and a sample column 1/1:0,30 the
    // index is 0 and the field is 1/1. A missing GT, column or field gives false, and so does
    // every other genotype text.
    const std::vector<std::string> keys = splitKeepEmpty(format, ':');
    size_t g = 0;
    while (g < keys.size() && keys[g] != "GT")
        ++g;
    if (g == keys.size())
        return false;
    const std::vector<std::string> columns = splitKeepEmpty(samples, '\t');
    const size_t k = static_cast<size_t>(std::max(sampleIndex, 0));
    if (columns.size() <= k)
        return false;
    const std::vector<std::string> fields = splitKeepEmpty(columns[k], ':');
    return fields.size() > g && fields[g] == "1/1";
}

void SparseEvents::init(Locus ls, Locus le, const std::vector<unsigned int>& loci)
{
    // cntBefore[i] becomes the number of events in [ls, ls + i): each event marks the slot after
    // its own, then the marks are summed up. For ls = 100, le = 105 and events 101 and 103 it is
    // 0, 0, 1, 1, 2, 2. The extra last slot lets le itself be asked for.
    l_s = ls;
    l_e = le;
    cntBefore.assign(size_t(le - ls) + 1, 0);
    event_locus.clear();
    for (unsigned int x : loci)
        if (x >= ls && x < le) {
            event_locus.push_back(x);
            cntBefore[x + 1 - ls] = 1;
        }
    for (size_t i = 1; i < cntBefore.size(); ++i)
        cntBefore[i] += cntBefore[i - 1];
    // The checks demand ascending loci without duplicates: the second copy of a locus has an index
    // one higher than its count and throws. buildPileups() relies on this, as it uses the counts
    // as indexes into event_locus.
    for (size_t i = 0; i < loci.size(); ++i) {
        if (!(loci[i] >= l_s && loci[i] <= l_e))
            throw RuntimeError("ls >= l_s && ls <= l_e");
        if (i != getEventCntBefore(loci[i]))
            throw RuntimeError("i == getEventCntBefore(ls)");
    }
    if (event_locus.size() != getEventCntBefore(l_e))
        throw RuntimeError("event_locus.size() == getEventCntBefore(e)");
}

size_t SparseEvents::getEventCntBefore(Locus ls) const
{
    if (!(ls >= l_s && ls <= l_e))
        throw RuntimeError("ls >= l_s && ls <= l_e");
    return cntBefore[ls - l_s];
}

// ---- the engine -----------------------------------------------------------------------------------------------

class ContaminationAssessment::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ContaminationAssessment& algo)
        : Algo::Engine(ctx, algo), owner(algo), populationCache(algo.populationCache->clone()),
          genotypeCache(algo.genotypeCache ? algo.genotypeCache->clone() : nullptr)
    {
    }
    // A temp file still open here was not finished by done(), so it is deleted. After done()
    // tempFile is null and the file stays on disk for merge().
    ~Engine() override
    {
        if (tempFile) {
            fclose(tempFile);
            unlink(tempPath.c_str());
        }
    }

    void init() override;
    void exec(Locus s, Locus e) override;
    Algo::Result* done() override;

private:
    void buildPileups(Locus s, Locus e, const std::list<Read*>& reads, const SparseEvents& sites);
    void calcReadEst(const SparseEvents& sites);

    ContaminationAssessment& owner;
    std::unique_ptr<VCFCache> populationCache;
    std::unique_ptr<VCFCache> genotypeCache;
    FILE* tempFile = nullptr;
    std::string tempPath;
    std::unique_ptr<ContaminationAssessment::Result> result;
    Locus stepStart = 0, stepEnd = 0;
    std::vector<char> refBases;
    // The value 1 marks a usable population entry, the value 2 a homozygous genotype call; 2 is
    // only set on top of 1.
    std::vector<int32_t> siteFlags;
    std::vector<SiteInfo> siteInfo;
    // pileups[i] belongs to event_locus[i] of the step's SparseEvents.
    std::vector<std::vector<PileupEntry>> pileups;
    std::vector<const VCFCache::Event*> events;
};

void ContaminationAssessment::Engine::init()
{
    Algo::Engine::init();
    populationCache->setContig(ctx->shard.contig);
    if (genotypeCache)
        genotypeCache->setContig(ctx->shard.contig);
    if (tempFile) {
        fclose(tempFile);
        tempFile = nullptr;
    }
    tempPath.clear();
    if (!owner.base_report.empty()) {
        tempPath = tempfile(owner.base_report, 0);
        tempFile = fopen(tempPath.c_str(), "w");
        if (!tempFile)
            throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", owner.name.c_str(), tempPath.c_str(),
                                           strerror(errno)));
    }
    result = std::make_unique<ContaminationAssessment::Result>();
    result->tempPath = tempPath;
    result->siteData.resize(owner.categoryCount());
    result->baseCodes.resize(owner.categoryCount());
}

Algo::Result* ContaminationAssessment::Engine::done()
{
    if (tempFile) {
        // ferror() must be asked before fclose(); EIO stands for an earlier write error, whose
        // errno may have been overwritten since.
        const bool bad = ferror(tempFile) != 0;
        const int rc = fclose(tempFile);
        tempFile = nullptr;
        if (bad || rc != 0)
            throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", owner.name.c_str(),
                                           owner.base_report.c_str(), strerror(bad ? EIO : errno)));
    }
    return result.release();
}

void ContaminationAssessment::Engine::exec(Locus s, Locus e)
{
    static TimerStats* execTimer = getTimer("Engine_exec");
    ScopedTimer timer(execTimer);
    // Set before the early returns, so a step that is empty or has no reads still updates it.
    start = e;
    if (e <= s)
        return;
    stepStart = s;
    stepEnd = e;
    const size_t n = e - s;
    siteFlags.assign(n, 0);
    siteInfo.resize(n);
    {
        ScopedTimer t(getTimer("fetch_ref"));
        refBases.assign(n, 'N');
        ctx->reference->fetch(ctx->shard.contig, s, e, refBases.data());
    }
    for (size_t i = 0; i < n; ++i)
        siteInfo[i].ref = static_cast<uint8_t>(toupper(static_cast<unsigned char>(refBases[i])));
    std::list<Read*> reads;
    {
        ScopedTimer t(getTimer("fetch"));
        ctx->reads->getReads(s, e, owner.read_flag_mask, reads);
    }
    // Sites in a step without reads enter none of the counters that close() tests.
    if (reads.empty())
        return;
    // Keeps single-base substitutions: an indel, or an ALT list such as C,T, has a column longer
    // than one character.
    auto oneBase = [](const VCFCache::Event* ev) {
        return ev->hasColumn(VCFCache::Event::ALT) && ev->columnLength(VCFCache::Event::REF) == 1 &&
               ev->columnLength(VCFCache::Event::ALT) == 1;
    };
    populationCache->load(s, e);
    events.clear();
    populationCache->getEvents(s, e, events);
    for (const VCFCache::Event* ev : events) {
        // The position test keeps ev->pos - s inside the step's arrays, should an event start
        // outside the step.
        if (ev->pos < int64_t(s) || ev->pos >= int64_t(e) || !oneBase(ev) || !ev->hasColumn(VCFCache::Event::INFO))
            continue;
        SiteInfo& site = siteInfo[ev->pos - s];
        if (parsePopulationAlleles(ev->column(VCFCache::Event::INFO), owner.population, site.alleles)) {
            siteFlags[ev->pos - s] |= 1;
            ++result->populationSites;
        }
    }
    if (genotypeCache) {
        genotypeCache->load(s, e);
        events.clear();
        genotypeCache->getEvents(s, e, events);
        for (const VCFCache::Event* ev : events) {
            if (ev->pos < int64_t(s) || ev->pos >= int64_t(e) || !oneBase(ev) || !(siteFlags[ev->pos - s] & 1))
                continue;
            if (!ev->hasColumn(VCFCache::Event::SAMPLE))
                continue;
            if (isHomVarGenotype(ev->column(VCFCache::Event::FORMAT), ev->column(VCFCache::Event::SAMPLE), 0)) {
                siteFlags[ev->pos - s] |= 2;
                ++result->homVarSites;
                siteInfo[ev->pos - s].gtAlt = static_cast<uint8_t>(*ev->column(VCFCache::Event::ALT));
            }
        }
    }
    // Scanning by position gives the ascending, unique loci that SparseEvents::init() insists on.
    std::vector<unsigned int> loci;
    for (size_t i = 0; i < n; ++i)
        if (siteFlags[i] & 2)
            loci.push_back(static_cast<unsigned int>(s + i));
    SparseEvents sites;
    sites.init(s, e, loci);
    pileups.resize(loci.size());
    for (std::vector<PileupEntry>& p : pileups) {
        p.clear();
        p.reserve(1000);
    }
    ScopedTimer t(getTimer("calcReadEst"));
    buildPileups(s, e, reads, sites);
    calcReadEst(sites);
}

void ContaminationAssessment::Engine::buildPileups(Locus s, Locus e, const std::list<Read*>& reads,
                                                   const SparseEvents& sites)
{
    for (const Read* r : reads) {
        // Compares the counts at the two ends of [a, b) to skip a read that covers no site before
        // its blocks are walked. getEventCntBefore() throws outside the step, hence the clamping
        // to s and e.
        const Locus a = std::max<Locus>(s, r->pos), b = std::min<Locus>(e, r->end);
        if (a >= b || sites.getEventCntBefore(b) == sites.getEventCntBefore(a))
            continue;
        ReadBlock blk;
        r->initBlocks(blk, a, b, BLOCK_MATCH | BLOCK_DEL);
        onco::clipShortFragment(*r, blk);
        const uint8_t* quals = r->getQuals();
        const char* bases = r->getBases();
        while (r->nextBlock(blk)) {
            if (blk.rend <= blk.rstart)
                continue;
            const Locus from = std::max<Locus>(blk.rstart, s), to = std::min<Locus>(blk.rend, e);
            if (from >= to)
                continue;
            // i0 to i1 - 1 are the sites inside [from, to), and the same indexes lead into
            // pileups. Deletion blocks carry no base, so only match blocks go on.
            const size_t i0 = sites.getEventCntBefore(from), i1 = sites.getEventCntBefore(to);
            if (i0 == i1 || blk.kind != BLOCK_MATCH)
                continue;
            for (size_t i = i0; i < i1; ++i) {
                const Locus x = sites.event_locus[i];
                // For a block starting at reference position 1000 and read offset 5, site 1003
                // takes base 8.
                const int q = blk.qstart + int(x - blk.rstart);
                PileupEntry entry;
                entry.read = r;
                entry.base = baseCode[static_cast<unsigned char>(bases[q])];
                entry.qual = quals[q];
                // Failing bases are stored too, without the bit, so the debug dump can show the
                // full pileup; calcReadEst() leaves them out of the counts.
                entry.flags = (quals[q] >= owner.min_base_qual && r->mapq >= owner.min_map_qual) ? 1 : 0;
                pileups[i].push_back(entry);
            }
        }
    }
}

void ContaminationAssessment::Engine::calcReadEst(const SparseEvents& sites)
{
    const bool debugSites = owner.dbgLevel & 1;
    const int N = owner.gridPoints;
    const int categories = owner.categoryCount();
    for (size_t i = 0; i < sites.event_locus.size(); ++i) {
        std::vector<PileupEntry>& pileup = pileups[i];
        if (pileup.empty())
            continue;
        const Locus x = sites.event_locus[i];
        const SiteInfo& site = siteInfo[x - stepStart];
        if (debugSites) {
            fprintf(stderr, "Locus: %d\n", int(x + 1));
            fprintf(stderr, "org pileup:\n");
            dumpPileup(stderr, pileup, 0);
        }
        std::vector<int> categoryOf(pileup.size());
        for (size_t j = 0; j < pileup.size(); ++j)
            categoryOf[j] = owner.categoryOf(pileup[j].read);
        for (int c = 0; c < categories; ++c) {
            int counts[4] = {0, 0, 0, 0};
            int depth = 0;
            for (size_t j = 0; j < pileup.size(); ++j) {
                PileupEntry& el = pileup[j];
                // The mark may be left from the previous category and must go first. A read of
                // category -1 matches no c and is never counted.
                el.flags &= ~2;
                if (el.base <= 3 && (el.flags & 1) && categoryOf[j] == c) {
                    el.flags |= 2;
                    ++counts[el.base];
                    ++depth;
                }
            }
            if (debugSites) {
                fprintf(stderr, "Category: %s\n", owner.categoryName(c).c_str());
                fprintf(stderr, "filtered pileup:\n");
                dumpPileup(stderr, pileup, 2);
            }
            if (depth < owner.min_depth)
                continue;
            // Counted before the allele test below, so coveredSites can be positive while no
            // record is made.
            ++result->coveredSites;
            const uint8_t A = site.alleles.minor, M = site.alleles.major;
            const double maf = site.alleles.maf;
            // Goes on only if the called homozygous allele is the population's minor one. At such
            // a site the sample's own DNA has just A, so bases of M point to other DNA or to read
            // errors.
            if (site.gtAlt != A)
                continue;
            const int nA = baseCode[A] < 4 ? counts[baseCode[A]] : 0;
            const int nM = baseCode[M] < 4 ? counts[baseCode[M]] : 0;
            if (!owner.base_report.empty() || debugSites) {
                char line[1024];
                // The genotype field is the minor allele twice, as the site is homozygous for it,
                // and the empty field is rs_id; the order must match the title line written in
                // init(). Positions are printed counting from 1.
                int len = snprintf(line, sizeof line, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d",
                                   owner.categoryName(c).c_str(), ctx->shard.contig, int(x + 1), site.ref, M, A, A,
                                   A, maf, nM, nA);
                for (int b = 0; b < 4 && len >= 0 && len < int(sizeof line); ++b)
                    len += snprintf(line + len, sizeof line - len, "\t%d", counts[b]);
                if (len >= 0 && len < int(sizeof line))
                    snprintf(line + len, sizeof line - len, "\n");
                if (debugSites)
                    fputs(line, stderr);
                if (tempFile)
                    fputs(line, tempFile);
            }
            ContaminationData d;
            d.contig = ctx->shard.contig;
            d.position = x;
            d.maf = maf;
            std::vector<uint16_t>& codes = result->baseCodes[c];
            d.firstCode = codes.size();
            for (size_t j = 0; j < pileup.size(); ++j) {
                const PileupEntry& el = pileup[j];
                if (!(el.flags & 2))
                    continue;
                const uint8_t b = static_cast<uint8_t>(baseLetters[el.base]);
                const bool matching = b == A;
                if (!matching && b != M)
                    continue;
                // Packs quality and allele into one number: quality 30 gives 61 for the minor
                // allele and 60 for the major. The largest is 511, which fits the 512 codes per
                // frequency in estimateCategory(). Other bases get no code and show up only in
                // basesOther.
                codes.push_back(static_cast<uint16_t>(2 * el.qual + (matching ? 1 : 0)));
            }
            d.codeCount = static_cast<uint32_t>(codes.size() - d.firstCode);
            d.basesMatching = nA;
            d.basesMismatching = nM;
            d.basesOther = depth - nA - nM;
            // Probability that the major-allele fraction is above one half, under a Beta(nM + 1,
            // nA + 1) distribution. No bases would give 0.5, one minor base alone 0.25, four major
            // bases alone 0.969, which is past a trim_thresh of 0.95.
            d.p = 1 - boost::math::ibeta(double(nM + 1), double(nA + 1), 0.5);
            if (debugSites) {
                // The site's grid and population fit, as close will sum them.
                std::vector<double> bins(N, 0.0);
                double popFit = 0;
                for (uint32_t j = 0; j < d.codeCount; ++j) {
                    const int code = codes[d.firstCode + j];
                    const double e = errProb[code >> 1];
                    const bool matching = code & 1;
                    for (int k = 0; k < N; ++k)
                        bins[k] += gridTerm(k, N, e, maf, matching);
                    const double add = matching ? std::log(e) : std::log(e + maf);
                    for (int k = 0; k < N; ++k)
                        popFit += add;
                }
                fprintf(stderr, "pop fit: %1.4f\n", popFit);
                for (int k = 0; k < N; ++k)
                    fprintf(stderr, "%1.4f,", bins[k]);
                fprintf(stderr, "\n");
            }
            result->siteData[c].push_back(d);
        }
    }
}

// ---- the algo -------------------------------------------------------------------------------------------------

int ContaminationAssessment::gridSize(double precision)
{
    // Precision 0.1 gives ceil(1000) + 1 = 1001 points.
    return static_cast<int>(std::ceil(100 / precision) + 1);
}

double ContaminationAssessment::gridTerm(int k, int n, double e, double maf, bool minor)
{
    // w is the share of foreign bases: 1 at k = 0, falling to 1/n at k = n - 1, so it does not
    // reach 0 on the grid. A foreign base is minor with probability maf, an own base is minor for
    // certain, and either may be misread, as one given other base with e / 3. For e = 0.01, maf =
    // 0.2 and w = 1, a minor base has probability 0.2007.
    const double w = 1 - double(k) / n;
    return minor ? std::log(w * ((1 - maf) * e / 3 + maf * (1 - e)) + (1 - w) * (1 - e))
                 : std::log(w * ((1 - maf) * (1 - e) + maf * e / 3) + (1 - w) * e / 3);
}

ContaminationAssessment::ContaminationAssessment(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argv[0])
{
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s [algo_options] output.txt\n\n", kOptions))
        return;
    OptionTable table(kOptions);
    int index = 0;
    std::string precisionText = "0.1";
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        if (c != 0)
            throw InvalidArgument(name + ": unknown option ");
        const char* v = optarg ? optarg : "";
        switch (index) {
        case kType:
            if (strcmp(v, "SAMPLE") == 0)
                type = 0;
            else if (strcmp(v, "READGROUP") == 0)
                type = 1;
            else if (strcmp(v, "META") == 0)
                type = 2;
            else
                throw InvalidArgument(name + ": invalid type (must be SAMPLE, READGROUP or META) " + v);
            break;
        case kMinBaseQual: min_base_qual = atoi(v); break;
        case kMinMapQual: min_map_qual = atoi(v); break;
        case kTrimFrac: trim_frac = atof(v); break;
        case kBetaThresh:
        case kTrimThresh: trim_thresh = atof(v); break;
        case kPrecision:
            precision = atof(v);
            precisionText = v;
            break;
        case kMinBasecount: min_basecount = atoi(v); break;
        case kPopulation: population = v; break;
        case kMinDepth: min_depth = atoi(v); break;
        case kTrimInterval:
        case kMinGenotypeDepth:
        case kMinGenotypeRatio:
        case kMinUgLikelihood: break;
        case kPopVcf: pop_vcf = v; break;
        case kGenotypeVcf: genotype_vcf = v; break;
        case kBaseReport: base_report = v; break;
        case kReadFlagMask: read_flag_mask = parseReadFlagMask(0x320704, v, kFixedMaskBits); break;
        default: throw InvalidArgument(name + ": unknown option ");
        }
    }
    // A grid of fractions needs a precision in (0, 100] whose point count fits an int.
    if (!(precision > 0 && precision <= 100) || !(std::ceil(100 / precision) + 1 <= 2147483647.0))
        throw InvalidArgument(
            formatError("%s: precision val %s is out of range (0, 100]\n", name.c_str(), precisionText.c_str()));
    // Computed only after the range check, as the cast to int needs a count that fits.
    gridPoints = gridSize(precision);
    if (optind >= argc)
        throw InvalidArgument(name + ": missing output file");
    if (optind + 1 < argc)
        throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    if (ctx.reference && !ctx.reads)
        throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    if (!ctx.reference)
        throw InvalidArgument(ctx.reads ? formatError("%s: Missing reference", name.c_str())
                                        : formatError("%s: Missing reference and bam input", name.c_str()));
    if (output.empty())
        throw InvalidArgument(name + ": must provide valid output file name");
    if (pop_vcf.empty())
        throw InvalidArgument(name + ": must provide population vcf name");
    if (genotype_vcf.empty())
        throw InvalidArgument(name + ": must provide genotype vcf name");
}

// close() nulls each handle when it takes it over, so only files left open by an unfinished run
// are closed here.
ContaminationAssessment::~ContaminationAssessment()
{
    if (outputFile)
        fclose(outputFile);
    if (baseReportFile)
        fclose(baseReportFile);
}

void ContaminationAssessment::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const
{
    if (output.empty())
        return;
    outputs.push_back(output);
    if (!base_report.empty())
        outputs.push_back(base_report);
    inputs.push_back(pop_vcf);
    inputs.push_back(genotype_vcf);
}

int ContaminationAssessment::categoryCount() const
{
    const ReadFileHeader* header = ctx->reads ? ctx->reads->getHeader() : nullptr;
    if (type == 0)
        return header ? static_cast<int>(header->samples.size()) : 0;
    if (type == 1)
        return header ? static_cast<int>(header->readGroups.size()) : 0;
    return 1;
}

std::string ContaminationAssessment::categoryName(int c) const
{
    const ReadFileHeader* header = ctx->reads->getHeader();
    if (type == 0)
        return header->samples[c];
    if (type == 1)
        return header->readGroups[c]->id;
    return "META";
}

int ContaminationAssessment::categoryOf(const Read* r) const
{
    // META comes first because it also takes reads without a read group; for the other types these
    // get -1 and drop out.
    if (type == 2)
        return 0;
    if (!r->rg)
        return -1;
    return type == 0 ? r->rg->sampleIndex : r->rg->index;
}

void ContaminationAssessment::init()
{
    if (ctx->mode == AlgoContext::kHelp)
        return;
    Algo::init();
    // The value 1 prints the per-site pileups and fits, the value 2 the site lists and weights of
    // estimateCategory(); 3 gives both.
    if (const char* d = getenv("dbglevel"))
        dbgLevel = atoi(d);
    // The engines clone these caches and read the base and error tables, so all of this has to be
    // in place before createEngine().
    populationCache = std::make_unique<VCFCache>(pop_vcf);
    genotypeCache = std::make_unique<VCFCache>(genotype_vcf);
    fillTables();
    total = std::make_unique<Result>();
    total->siteData.resize(categoryCount());
    total->baseCodes.resize(categoryCount());
    if (!base_report.empty()) {
        baseReportFile = OutputFiles::openOutput(base_report, "w");
        if (!baseReportFile)
            throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", name.c_str(), base_report.c_str(),
                                           strerror(errno)));
        fputs("lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
              "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n",
              baseReportFile);
    }
}

uint32_t ContaminationAssessment::pieceLengthHint(uint64_t workBases) const
{
    // Examples: 64,000,000 bases give 500,000; 3,200,000,000 would give 25,000,000 and are held to
    // 1,000,000; below 6,400,000 the lower limit of 50,000 applies.
    return static_cast<uint32_t>(std::clamp<uint64_t>(workBases / 128, 50000, 1000000));
}

Algo::Engine* ContaminationAssessment::createEngine(const AlgoContext& ctx)
{
    return new Engine(ctx, *this);
}

void ContaminationAssessment::merge(const Shard&, Algo::Result* base)
{
    // Takes ownership first, so the result is deleted on each way out, including the throws.
    std::unique_ptr<Algo::Result> owned(base);
    auto* r = dynamic_cast<Result*>(base);
    if (ctx->mode == AlgoContext::kHelp || !r)
        return;
    // Copies the piece's rows behind those already merged, so the order of the report is the order
    // of the merge() calls. The temp file is removed once copied.
    if (baseReportFile && !r->tempPath.empty()) {
        FILE* in = fopen(r->tempPath.c_str(), "r");
        if (!in) {
            perror(r->tempPath.c_str());
            throw RuntimeError(name + ": failed to open temp file");
        }
        char buffer[16384];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
            if (fwrite(buffer, 1, n, baseReportFile) != n) {
                const int err = errno;
                fclose(in);
                throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(),
                                               r->tempPath.c_str(), strerror(err)));
            }
        fclose(in);
        unlink(r->tempPath.c_str());
    }
    total->populationSites += r->populationSites;
    total->homVarSites += r->homVarSites;
    total->coveredSites += r->coveredSites;
    for (size_t c = 0; c < r->siteData.size() && c < total->siteData.size(); ++c) {
        std::vector<uint16_t>& codes = total->baseCodes[c];
        // The records index the piece's own codes, and the size before appending is the shift:
        // with 500 codes in total, firstCode 20 becomes 520. Taking it after the insert would
        // point the records at the wrong bases.
        const uint64_t shift = codes.size();
        for (ContaminationData& d : r->siteData[c]) {
            d.firstCode += shift;
            total->siteData[c].push_back(d);
        }
        codes.insert(codes.end(), r->baseCodes[c].begin(), r->baseCodes[c].end());
    }
}

// Widens [lo, hi] from the peak m until it holds 0.95 of the mass; false means the peak alone is
// enough. For W = {0.01, 0.04, 0.5, 0.3, 0.15} and m = 2 it goes left to 1 (0.54), then right to 3
// (0.84) and 4 (0.99). W must sum to about 1, or the right end is passed and it throws.
bool ContaminationAssessment::growInterval(const std::vector<double>& W, int m, int& lo, int& hi)
{
    const int N = static_cast<int>(W.size());
    lo = hi = m;
    double mass = W[m];
    if (mass >= 0.95)
        return false;
    bool rightOnly = m == 0;
    while (mass < 0.95) {
        bool growRight;
        if (rightOnly)
            growRight = true;
        else if (hi == N - 1)
            growRight = false;
        else
            growRight = W[lo] < W[hi];  // the current ends, not the next candidates; a tie grows left
        if (growRight) {
            if (hi + 1 >= N)
                throw RuntimeError("error in compute contanmination error bar");
            mass += W[++hi];
        } else {
            mass += W[--lo];
            if (lo == 0)
                rightOnly = true;
        }
    }
    return true;
}

bool ContaminationAssessment::estimateCategory(int c)
{
    std::vector<ContaminationData>& records = total->siteData[c];
    std::vector<uint16_t>& codes = total->baseCodes[c];
    const std::string label = categoryName(c);
    // Frees the category's records and codes on every return path. Swapping with an empty vector
    // gives the memory back before the next category is handled, which clear() would not do.
    struct Free {
        std::vector<ContaminationData>& records;
        std::vector<uint16_t>& codes;
        ~Free()
        {
            std::vector<ContaminationData>().swap(records);
            std::vector<uint16_t>().swap(codes);
        }
    } freeRecords{records, codes};
    if (records.empty()) {
        logger.warn("no valid sites for category %s", label.c_str());
        return false;
    }
    std::vector<const ContaminationData*> L;
    L.reserve(records.size());
    for (const ContaminationData& d : records)
        L.push_back(&d);
    int32_t B = 0;
    for (const ContaminationData* d : L)
        B += static_cast<int32_t>(d->basesMatching + d->basesMismatching);
    if (B < min_basecount) {
        logger.warn("cnt of total valid bases (%d) is smaller than %d for category %s", B, min_basecount,
                    label.c_str());
        return false;
    }
    const bool debug = dbgLevel & 2;
    if (debug) {
        fprintf(stderr, "site_results:\n");
        for (const ContaminationData* d : L)
            fprintf(stderr, "{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n", d->contig,
                    int(d->position + 1), (unsigned long)d->basesMatching, (unsigned long)d->basesMismatching, d->p);
    }
    // Puts the sites most likely to have a major fraction above one half first. Ties keep merge
    // order, because the sums below add floating-point terms in this order and their last digits
    // depend on it.
    std::stable_sort(L.begin(), L.end(), [](const ContaminationData* a, const ContaminationData* b) {
        return a->p > b->p;
    });
    // Upper limit on the trimming: 350 sites at 0.01 allow 3, fewer than 100 allow none. As p
    // falls along L, the loop may stop at the first site below trim_thresh.
    const size_t n = static_cast<size_t>(std::floor(L.size() * trim_frac));
    size_t t = 0;
    while (t < n && L[t]->p >= trim_thresh) {
        const ContaminationData* d = L[t];
        if (debug)
            fprintf(stderr,
                    "Trimming ContaminationData{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, "
                    "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                    d->contig, int(d->position + 1), (unsigned long)d->basesMatching,
                    (unsigned long)d->basesMismatching,
                    double(d->basesMismatching) / double(d->basesMismatching + d->basesMatching), d->p, trim_thresh,
                    d->p);
        ++t;
    }
    if (debug)
        for (size_t i = t; i < L.size(); ++i) {
            const ContaminationData* d = L[i];
            fprintf(stderr, "accumulate {site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n", d->contig,
                    int(d->position + 1), (unsigned long)d->basesMatching, (unsigned long)d->basesMismatching, d->p);
        }
    // S(k) is the sum over the kept sites, in sorted order, of each site's grid value, itself the sum of its base
    // terms in pileup order. Each task makes these sums for its own stretch of grid points (the same additions in
    // the same order as one pass over the whole grid). A base's terms depend only on its code and the site's
    // minor allele frequency: each task computes them once per (frequency, code) pair, keeping those of at most
    // kCacheFrequencies frequencies and about kCacheValues values at a time (a few megabytes).
    const int N = gridPoints;
    std::vector<double> S(N, 0.0);
    const int threads = ctx->coop ? std::max(1, ctx->coop->thread_count()) : 1;
    constexpr int kMaxWidth = 256;
    // Enough stretches to keep the width within kMaxWidth, or four per thread if that is more and
    // the grid has as many points. 1001 points and 8 threads give 32 stretches of width 32, the
    // last one with 9 points.
    const int stretches = std::max((N + kMaxWidth - 1) / kMaxWidth, std::min(N, 4 * threads));
    const int width = (N + stretches - 1) / stretches;
    // Tasks write only their own part of S and share the rest read-only, so no lock is needed.
    forEachIndex(ctx->coop, static_cast<size_t>((N + width - 1) / width), [&](size_t stretch) {
        const int k0 = static_cast<int>(stretch) * width, k1 = std::min(N, k0 + width), span = k1 - k0;
        constexpr int kCodes = 512;
        constexpr size_t kCacheValues = size_t(1) << 19, kCacheFrequencies = 512;
        std::vector<double> values;                              // span terms per cached (frequency, code)
        std::unordered_map<uint64_t, size_t> frequencySlot;      // frequency bits -> first of its kCodes offsets
        std::vector<int32_t> offsets;                            // per slot and code: into values, -1 when absent
        std::vector<double> bins(span);
        for (size_t i = t; i < L.size(); ++i) {
            const ContaminationData* d = L[i];
            // Emptied only between sites, so offsets found for a site stay valid while it is
            // summed. One site adds at most 512 * 256 values, so the offsets stay far within
            // int32_t.
            if (values.size() > kCacheValues || frequencySlot.size() >= kCacheFrequencies) {
                values.clear();
                frequencySlot.clear();
                offsets.clear();
            }
            uint64_t bits;
            memcpy(&bits, &d->maf, sizeof bits);
            auto [slot, fresh] = frequencySlot.try_emplace(bits, offsets.size());
            if (fresh)
                offsets.resize(offsets.size() + kCodes, -1);
            // Taken after the resize, which may move the array; it does not grow again until the
            // next site.
            int32_t* codeOffsets = offsets.data() + slot->second;
            std::fill(bins.begin(), bins.end(), 0.0);
            const uint16_t* siteCodes = codes.data() + d->firstCode;
            for (uint32_t j = 0; j < d->codeCount; ++j) {
                const int code = siteCodes[j];
                if (codeOffsets[code] < 0) {
                    codeOffsets[code] = static_cast<int32_t>(values.size());
                    const double e = errProb[code >> 1];
                    for (int k = 0; k < span; ++k)
                        values.push_back(gridTerm(k0 + k, N, e, d->maf, code & 1));
                }
                // The pointer must be fetched after the push_back calls, as these may move the
                // array.
                const double* terms = values.data() + codeOffsets[code];
                for (int k = 0; k < span; ++k)
                    bins[k] += terms[k];
            }
            double* sums = S.data() + k0;
            for (int k = 0; k < span; ++k)
                sums[k] += bins[k];
        }
    });
    const int sites = static_cast<int>(L.size() - t);
    // The strict comparison keeps the lowest k on a tie, that is, the higher contamination.
    int m = 0;
    for (int k = 1; k < N; ++k)
        if (S[k] > S[m])
            m = k;
    std::vector<double> W(N);
    double T = 0;
    for (int k = 0; k < N; ++k) {
        // Taking each sum relative to the best makes the largest weight 1, so T is at least 1 and
        // the weights do not all underflow to 0, however far below zero the sums lie.
        W[k] = std::pow(10.0, S[k] - S[m]);
        T += W[k];
    }
    for (double& w : W)
        w /= T;
    if (debug) {
        fprintf(stderr, "total=%3.6f maxIndex=%lu normalized bins:\n", T, (unsigned long)m);
        for (double w : W)
            fprintf(stderr, "%3.6f\t", w);
        fprintf(stderr, "\n");
    }
    int lo = m, hi = m;
    const bool single = !growInterval(W, m, lo, hi);
    // m counts from the contaminated end: with N = 1001, m = 0 means 100 percent, m = 990 means 11
    // / 1001 = 1.099 percent and the last point 0.1 percent. The result is therefore never 0.
    const double contamination = 100.0 * (N - m) / N;
    double low, high;
    if (!single) {
        // The axis is reversed, so the upper index hi gives the low bound. hi = 995 gives 6 / 1001
        // = 0.599 percent and lo = 985 gives 16 / 1001 = 1.598 percent.
        low = 100.0 * (N - hi) / N;
        high = 100.0 * (N - lo) / N;
    } else if (m > 0) {
        // A peak that holds the mass alone gets an interval one grid step wide, up from the
        // estimate, or down from 100 at m = 0.
        low = 100.0 * (N - m) / N;
        high = 100.0 * (N - m + 1) / N;
    } else {
        low = 100.0 * (N - 1) / N;
        high = 100;
    }
    char line[1024];
    snprintf(line, sizeof line, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", label.c_str(), population.c_str(), "n/a",
             contamination, high - low, low, high, sites);
    fputs(line, outputFile);
    if (debug)
        fputs(line, stderr);
    return true;
}

void ContaminationAssessment::close()
{
    if (ctx->mode == AlgoContext::kHelp || !total)
        return;
    if (baseReportFile) {
        FILE* f = baseReportFile;
        baseReportFile = nullptr;
        const bool bad = ferror(f) != 0;
        // fclose() stands first so that it runs even when bad is set; a broken report is removed
        // before the throw.
        if (fclose(f) != 0 || bad) {
            OutputFiles::removeOutput(base_report);
            throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", name.c_str(), base_report.c_str(),
                                           strerror(bad ? EIO : errno)));
        }
    }
    outputFile = OutputFiles::openOutput(output, "w");
    if (!outputFile)
        throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", name.c_str(), output.c_str(),
                                       strerror(errno)));
    fputs("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\t"
          "confidence_interval_95_high\tsites\n",
          outputFile);
    int status = 0;
    // Each count needs the one before it: a hom variant site must be a population site, and
    // coverage is tested only at hom variant sites. So the first zero names the stage where the
    // sites ran out. The title line is already written in all cases.
    if (total->populationSites == 0) {
        logger.warn("no valid site having variant for population %s", population.c_str());
        status = 1;
    } else if (total->homVarSites == 0) {
        logger.warn("no valid hom variant site from genotype vcf");
        status = 2;
    } else if (total->coveredSites == 0) {
        logger.warn("no valid site with enough read coverage");
        status = 3;
    } else {
        bool any = false;
        // The |= does not short-circuit, so each category is estimated and gets its row or its
        // warning.
        for (int c = 0; c < categoryCount(); ++c)
            any |= estimateCategory(c);
        if (!any)
            status = 4;
    }
    FILE* f = outputFile;
    outputFile = nullptr;
    const bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad) {
        OutputFiles::removeOutput(output);
        throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", name.c_str(), output.c_str(),
                                       strerror(bad ? EIO : errno)));
    }
    total.reset();
    populationCache.reset();
    genotypeCache.reset();
    // The run ends with this status once every algo has closed and every output is in place.
    exitStatus = status;
}

static TemplateAlgoBuilder<ContaminationAssessment> contaminationAssessmentBuilder("ContaminationAssessment",
                                                                                   "TNhaplotyper");
