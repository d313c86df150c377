// HiFiHPCaller ("GermvaneHP"): options, the model from text or bundle, the model_param job, the per-piece ".stat"
// files, and the engine's repeat-site genotyping.
#include "algo/vcall/hifihp/HiFiHPCaller.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "algo/OptionTable.h"
#include "algo/annotator/AnnotationContext.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryIOHandle.h"
#include "base/io/ModelFile.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

namespace {

// Finds length changes at reference repeats by counting the copies that spanning reads show. The
// constructor reads the options and collects the model text, and init parses that text into the
// one model shared by the engines. In each engine, exec loads reference bases and reads around its
// range, lists the repeats there and passes them one by one to callSite. That turns read
// measurements into length alleles, a read-by-allele matrix and genotype likelihoods for the base
// class. The optional length listing goes through a file per piece, which done closes, merge
// appends and close finishes. The model_param job leaves this path early and only writes a bundle.
const Option kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, nullptr},
    {"genotype_model", 1, 0, nullptr},
    {"beta", 1, 0, nullptr},
    {"lambda", 1, 0, nullptr},
    {"max_repeat_unit_size", 1, 0, "Maximum repeat unit size (default: 2)"},
    {"min_repeat_count", 1, 0, "Minimum repeat count (default: 4)"},
    {"max_repeat_count", 1, 0, "Maximum repeat count (default: 100)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"read_flag_mask", 1, 0, nullptr},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"known_sites", 1, 'k', nullptr},
    {"model_param", 1, 0, nullptr},
    {"repeat_model", 1, 0, nullptr},
    {"repeat_stat", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty string, so
// out grows by at least one entry.
void splitList(const char* text, std::vector<std::string>& out) {
    for (const char* p = text;;) {
        const char* comma = strchr(p, ',');
        if (!comma) {
            out.emplace_back(p);
            return;
        }
        out.emplace_back(p, comma);
        p = comma + 1;
    }
}

// log10(e), the factor that turns a natural logarithm into a base-10 one.
constexpr double kLog10E = 0.4342944819032518;

}  // namespace

// ---- construction -------------------------------------------------------------------------------------------

HiFiHPCaller::HiFiHPCaller(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
    addCommandLineHeader(argc, argv);
    // Runs ahead of the option loop, so a model text file named by an option replaces the text
    // taken from a bundle.
    loadModel(argc, argv);
    if (printUsage("-i input.bam", "         --algo %s [algo_options]\n\n", kOptions)) return;
    OptionTable options(kOptions);
    int index = 0;
    std::vector<std::string> annotations;
    std::string modelParam;
    auto bad = [this](const char* opt, const char* v) { return InvalidArgument(name + ": invalid " + opt + " " + v); };
    for (int ch; (ch = options.next(argc, argv, &index)) != -1;) {
        if (ch == 'd') {
            dbsnpFile = optarg ? optarg : "";
            continue;
        }
        if (ch == 'k') {
            knownPaths.push_back(optarg ? optarg : "");
            continue;
        }
        if (ch != 0) throw InvalidArgument(name + ": invalid option");
        const std::string opt = options.entry((size_t)index).name;
        const char* v = optarg ? optarg : "";
        // Parsed up front for every named option. Text without a leading number gives 0, which the
        // range checks starting at 1 or 3 then refuse.
        const long n = strtol(v, nullptr, 10);
        if (opt == "annotation") {
            splitList(v, annotations);
        } else if (opt == "dbsnp") {
            dbsnpFile = v;
        } else if (opt == "call_conf") {
            callConf = strtod(v, nullptr);
        } else if (opt == "emit_conf") {
            emitConf = strtod(v, nullptr);
        } else if (opt == "emit_mode") {
            setEmitMode(v, true);
        } else if (opt == "genotype_model") {
            setGenotypeModel(v);
        } else if (opt == "beta") {
            param.beta = strtod(v, nullptr);
        } else if (opt == "lambda") {
            // A rate of 0 would leave every fallback observation out of the genotype likelihoods.
            const double l = strtod(v, nullptr);
            // Written as a negated comparison so that NaN is refused as well as zero and negative
            // rates.
            if (!(l > 0)) throw bad("lambda", v);
            param.lambda = l;
        } else if (opt == "max_repeat_unit_size") {
            if (n < 1 || n > RepeatUtils::kMaxUnit) throw bad("max_repeat_unit_size", v);
            param.max_repeat_unit_size = (int)n;
        } else if (opt == "min_repeat_count") {
            if (n < 3) throw bad("min_repeat_count", v);
            param.min_repeat_count = (int)n;
        } else if (opt == "max_repeat_count") {
            if (n < 3) throw bad("max_repeat_count", v);
            param.max_repeat_count = (int)n;
        } else if (opt == "min_map_qual") {
            // The cast turns a negative number into a huge one, so a single comparison refuses
            // both -1 and 256.
            if ((unsigned long)n > 255) throw bad("min_map_qual", v);
            param.min_map_qual = (int)n;
        } else if (opt == "ploidy") {
            if (n < 1 || n > 64) throw InvalidArgument(name + ": invalid ploidy " + v);
            param.ploidy = (int)n;
        } else if (opt == "read_flag_mask") {
            param.read_flag_mask = parseReadFlagMask(param.read_flag_mask, v, param.read_flag_fixed);
        } else if (opt == "indel_heterozygosity") {
            priors.indelHeterozygosity = strtod(v, nullptr);
        } else if (opt == "snp_heterozygosity") {
            priors.snpHeterozygosity = strtod(v, nullptr);
        } else if (opt == "known_sites") {
            knownPaths.push_back(v);
        } else if (opt == "model_param") {
            modelParam = v;
        } else if (opt == "repeat_model" || opt == "pcr_indel_model") {
            // Both option names fill the same text, and readModelText clears it first, so the last
            // one given wins.
            readModelText(v);
        } else if (opt == "repeat_stat") {
            repeatStatPath = v;
        }
    }
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    // The bundle job returns before the reference, reads and model checks because it needs none of
    // them; modelText may still be empty here. The lambda runs after the constructor has ended, so
    // it holds its own copies of both paths.
    if (!modelParam.empty()) {
        if (ctx->mode != AlgoContext::kNonTraversal) throw InvalidArgument(name + ": invalid --model_param usage");
        const std::string out = output;
        nonTraversalAction = [this, modelParam, out] { writeModelBundle(modelParam, out); };
        return;
    }
    if (ctx->mode == AlgoContext::kNonTraversal)
        throw InvalidArgument(name + ": nothing to do without a traversal (no --model_param)");
    // Checked after the loop because the two options may come in either order. Giving only a
    // maximum of 3 fails here against the default minimum of 4.
    if (param.max_repeat_count < param.min_repeat_count) {
        char text[128];
        snprintf(text, sizeof text, ": max_repeat_count smaller than min_repeat_count (%u < %u)",
                 (unsigned)param.max_repeat_count, (unsigned)param.min_repeat_count);
        throw InvalidArgument(name + text);
    }
    if (!ctx->reference && ctx->reads) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    // Known here already (a --model bundle was read first): refused before any output exists.
    if (modelText.empty()) throw InvalidArgument(name + ": missing model data");
    removeInfoAnnotation("MQ0");
    if (!annotations.empty()) setAnnotations(annotations);
    RepeatUtils::initTables();
}

// repeatStat is still open here only when close() did not get to it; close() clears the pointer,
// so the file is not closed twice.
HiFiHPCaller::~HiFiHPCaller() {
    for (VCFCache* k : known) delete k;
    if (repeatStat) fclose(repeatStat);
}

// Replaces any earlier text, then appends blocks until a read returns 0. A negative count is a
// read error and throws, with the blocks read so far left in modelText.
void HiFiHPCaller::readModelText(const std::string& path) {
    modelText.clear();
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    if (!in) throw InvalidArgument(name + ": failed to open model file " + path + ": " + strerror(errno));
    const int64_t size = in->size();
    // The size is only a hint for the reservation; the loop below decides where the text ends, so
    // a size of 0 or less does no harm.
    if (size > 0) modelText.reserve((size_t)size);
    char block[4096];
    for (;;) {
        const int64_t n = in->read(block, sizeof block);
        if (n < 0) throw InvalidArgument(name + ": failed to load model file " + path + ": " + in->strerror());
        if (n == 0) break;
        modelText.append(block, (size_t)n);
    }
}

bool HiFiHPCaller::loadModelData(const std::string& bundle) {
    // Parsing with exceptions off turns malformed text into a discarded value. That is not an
    // object, so modelText stays as it was and the method still returns true.
    const nlohmann::json j = nlohmann::json::parse(bundle, nullptr, false);
    // contains() has to come first, because j is const and indexing a const object by a missing
    // key is undefined. A "repeat_model" that is not a string makes get throw.
    if (j.is_object() && j.contains("repeat_model")) modelText = j["repeat_model"].get<std::string>();
    return true;
}

void HiFiHPCaller::writeModelBundle(const std::string& paramPath, const std::string& outputPath) {
    std::ifstream in(paramPath);
    if (!in) throw RuntimeError(name + ": failed to open param file " + paramPath + ": " + strerror(errno));
    std::string line;
    std::getline(in, line);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(line);
    } catch (const std::exception& e) {
        throw RuntimeError(name + ": failed to parse param file " + paramPath + ": " + e.what());
    }
    // Without a loaded model the parameters are written as they were parsed, with no
    // "repeat_model" key added.
    if (!modelText.empty()) {
        if (j.is_null()) j = nlohmann::json::object();
        j["repeat_model"] = modelText;
    }
    char header[256];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // The date is the local one in the form YYYY-MM-DD, so equal inputs give a different header on
    // another day.
    strftime(header, sizeof header, "##Created on %F by Tessarin Inc\n", &local);
    if (!saveModelFile(outputPath, header, j.dump()))
        throw RuntimeError(name + ": failed to save to model file " + outputPath);
}

// ---- lifecycle ----------------------------------------------------------------------------------------------

void HiFiHPCaller::init() {
    VariantCallAlgo::init();
    // Help and non-traversal runs may have no model text, so they must leave before the check
    // below.
    if (ctx->mode == AlgoContext::kHelp || ctx->mode == AlgoContext::kNonTraversal) return;
    if (modelText.empty()) throw InvalidArgument(name + ": missing model data");
    MemoryIOHandle text(modelText);
    if (!model.load(&text)) throw InvalidArgument(name + ": failed to parse model data");
    // Engines read this through their param pointer when they size the reference window and build
    // repeat codes, so it has to be set before any exec.
    param.repeat_extension = model.maxFlank;
    if (!knownPaths.empty()) {
        std::vector<Contig> contigs;
        if (ctx->reference) ctx->reference->getContigs(contigs);
        for (const std::string& path : knownPaths) {
            // Stored in known before its contigs are checked, so the destructor also frees the
            // cache that fails the check.
            known.push_back(new VCFCache(path));
            if (ctx->reference && !known.back()->checkContigs(contigs, false))
                throw InvalidArgument(name + ": contigs in vcf " + path + " are not compatible with the reference");
        }
    }
    if (!repeatStatPath.empty()) {
        repeatStat = OutputFiles::openOutput(repeatStatPath, "w");
        if (!repeatStat)
            throw InvalidArgument(name + ": failed to create output file " + repeatStatPath + ": " + strerror(errno));
    }
}

void HiFiHPCaller::merge(const Shard& shard, Algo::Result* result) {
    // A null result has no piece file, so only the base merge sees it.
    if (repeatStat && result) {
        // Must be the same name that Engine::init builds. It is taken from the result, so this
        // block comes before the base merge is handed that result.
        const std::string piece = static_cast<VariantCallAlgo::Result*>(result)->tempPath + ".stat";
        FILE* in = fopen(piece.c_str(), "r");
        if (!in) throw InvalidArgument(name + ": failed to open tmp file " + piece + ": " + strerror(errno));
        char block[1024];
        // Copies in blocks of up to 1024 bytes: a piece of 2500 bytes goes over as 1024, 1024 and
        // 452, and an empty piece adds nothing.
        for (size_t n; (n = fread(block, 1, sizeof block, in)) > 0;)
            if (fwrite(block, 1, n, repeatStat) != n) {
                fclose(in);
                throw RuntimeError(formatError("Failed to write to file %s: %s", repeatStatPath.c_str(),
                                               strerror(errno)));
            }
        fclose(in);
        unlink(piece.c_str());
    }
    VariantCallAlgo::merge(shard, result);
}

void HiFiHPCaller::close() {
    if (repeatStat) {
        FILE* f = repeatStat;
        // Cleared before anything can throw, so the destructor does not close the same stream
        // again.
        repeatStat = nullptr;
        // The error flag must be read while the stream is open. fclose is tested too, since the
        // last buffered bytes may fail only when they are flushed.
        const bool bad = ferror(f) != 0;
        if (fclose(f) != 0 || bad) {
            OutputFiles::removeOutput(repeatStatPath);
            throw RuntimeError(formatError("Failed to write to file %s: %s", repeatStatPath.c_str(), strerror(errno)));
        }
    }
    VariantCallAlgo::close();
}

Algo::Engine* HiFiHPCaller::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

// ---- likelihoods --------------------------------------------------------------------------------------------

double HiFiHPCaller::fallbackLikelihood(int o, int t, double lambda, double eps) {
    const double lt = lambda * t;
    const int d = std::abs(o - t);
    double p = std::exp(-lt);
    for (int j = d; j >= 1; --j) p *= lt / j;
    return ((1 - eps) * std::log(p) + eps * std::log(1 - p)) * kLog10E;
}

// Walks through the genotypes as copy counts per allele that add up to P, starting with all copies
// on allele 0. For P = 2 and three alleles the order is 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. There must
// be at least one allele.
void HiFiHPCaller::genotypeLikelihoods(const double* matrix, size_t rows, size_t nAlleles,
                                       const std::vector<char>& use, int P, double beta, std::vector<double>& out) {
    out.clear();
    std::vector<int> g(nAlleles, 0);
    g[0] = P;
    const double logP = log10Int(P);
    for (;;) {
        double gl = 0;
        // Only a homozygous genotype has one allele holding all P copies, so it alone starts at
        // beta and the others at 0.
        for (size_t a = 0; a < nAlleles; ++a)
            if (g[a] == P) gl = beta;
        for (size_t r = 0; r < rows; ++r) {
            if (!use[r]) continue;
            const double* row = matrix + r * nAlleles;
            // Averages the read's likelihood over the P copies. For 0/1 with row values -0.1 and
            // -2 that is log10((0.794 + 0.01) / 2), about -0.40. The first flag keeps the starting
            // minus infinity out of approxSumLog10.
            double sum = -std::numeric_limits<double>::infinity();
            bool first = true;
            for (size_t a = 0; a < nAlleles; ++a) {
                if (g[a] == 0) continue;
                const double term = log10Int(g[a]) + row[a];
                sum = first ? term : approxSumLog10(sum, term);
                first = false;
            }
            gl += sum - logP;
        }
        out.push_back(gl);
        // One allele allows one genotype, and the step below would write to g[1], which does not
        // exist then.
        if (nAlleles == 1) break;
        if (g[0] > 0) {
            --g[0];
            ++g[1];
            continue;
        }
        // Allele 0 has run out, so the lowest allele k still holding copies passes one to k + 1
        // and returns the rest to allele 0. Counts 0,2,0 become 1,0,1, which is the step from 1/1
        // to 0/2.
        size_t k = 1;
        while (k < nAlleles && g[k] == 0) ++k;
        // All copies sit on the last allele, which is the final genotype.
        if (k + 1 >= nAlleles) break;
        g[0] = g[k] - 1;
        g[k] = 0;
        ++g[k + 1];
    }
    double best = -std::numeric_limits<double>::infinity();
    for (double v : out) best = std::max(best, v);
    // Shifts the best genotype to 0 and rounds to whole phred units: a difference of -1.26 becomes
    // 12.6, then 13, then -1.3.
    for (double& v : out) v = -0.1 * std::round(-10 * (v - best));
}

// ---- engine -------------------------------------------------------------------------------------------------

HiFiHPCaller::Engine::Engine(const AlgoContext& c, HiFiHPCaller& a)
    : VariantCallAlgo::Engine(c, a), param(&a.param), model(&a.model), statPath(&a.repeatStatPath) {
    // Each engine sets the contig on its own clones, which engines on different threads could not
    // do with one shared cache.
    for (VCFCache* k : a.known) known.push_back(k->clone());
    gls.resize(samples->size());
}

// stat is open here only if the engine is dropped before done() has closed it.
HiFiHPCaller::Engine::~Engine() {
    for (VCFCache* k : known) delete k;
    if (stat) fclose(stat);
}

void HiFiHPCaller::Engine::init() {
    VariantCallAlgo::Engine::init();
    for (VCFCache* k : known) k->setContig(ctx->shard.contig);
    if (!statPath->empty()) {
        // merge rebuilds this name from the result's tempPath, so the suffix has to stay the same
        // in both places.
        statName = tempPath + ".stat";
        stat = fopen(statName.c_str(), "w");
        if (!stat) throw InvalidArgument(algo->name + ": failed to create tmp file " + statName + ": " + strerror(errno));
    }
}

// Closes the piece file before the result is handed back, so that merge reads it in full.
Algo::Result* HiFiHPCaller::Engine::done() {
    if (stat) {
        const bool bad = ferror(stat) != 0;
        // Saved because fclose may change errno, and the message should give the cause of the
        // earlier write error when there was one.
        const int err = errno;
        if (fclose(stat) != 0 || bad) {
            stat = nullptr;
            throw RuntimeError(formatError("Failed to write to file %s: %s", statName.c_str(), strerror(bad ? err : errno)));
        }
        stat = nullptr;
    }
    return VariantCallAlgo::Engine::done();
}

void HiFiHPCaller::Engine::exec(Locus s, Locus e) {
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tFetch = getTimer("fetch");
    static TimerStats* tDb = getTimer("fetch_db");
    static TimerStats* tRepeat = getTimer("repeat");
    static TimerStats* tCalc = getTimer("calc");
    // Set ahead of the early returns, so it moves on even when the range has no reference bases or
    // no reads.
    start = e;
    const int U = param->max_repeat_unit_size, F = param->repeat_extension;
    {
        ScopedTimer scope(tRef);
        Locus ws;
        uint64_t want;
        RepeatUtils::windowBounds(s, e, U, param->max_repeat_count, F, ws, want);
        // The 64-bit end is cut to the contig length before it is narrowed to Locus below. An end
        // at or before ws leaves an empty buffer and skips the fetch.
        want = std::min<uint64_t>(want, ctx->contig ? ctx->contig->length : UINT32_MAX);
        refBases.resize(want > ws ? want - ws : 0);
        const int n = refBases.empty() ? 0 : ctx->reference->fetch(ctx->shard.contig, ws, (Locus)want, refBases.data());
        if (n < 1) {
            refBases.clear();
            refStart = refEnd = ws;
            return;
        }
        // The fetch may return fewer bases than asked for, so the buffer and refEnd follow the
        // count received.
        refBases.resize((size_t)n);
        refStart = ws;
        refEnd = ws + (Locus)n;
    }
    {
        ScopedTimer scope(tFetch);
        reads.clear();
        ctx->reads->getReads(s, e, param->read_flag_mask, reads);
        if (reads.empty()) return;
    }
    knownSites.clear();
    if (dbsnp) {
        ScopedTimer scope(tDb);
        dbsnp->load(s, e);
        dbsnp->getEvents(s, e, knownSites);
    }
    std::vector<RepeatUtils::RepeatEntry> entries;
    {
        ScopedTimer scope(tRepeat);
        entries = RepeatUtils::findRepeats(refBases.data(), refStart, refEnd, s, e, U, param->min_repeat_count, F);
    }
    RepeatUtils::excludeKnownSites(known, s, e, entries);
    ScopedTimer scope(tCalc);
    // Built once for the range and reused by measureRead at each site in it.
    RepeatUtils::eventProfile(reads, refBases.data(), refStart, refEnd, param->min_map_qual, profile);
    // Entry k describes a repeat whose first base is at s + k + 1, so its anchor base is at s + k:
    // with s = 100, entry 4 starts at 105 and is anchored at 104. An empty unit means there is
    // nothing to call.
    for (size_t k = 0; k < entries.size(); ++k)
        if (!entries[k].unit.empty()) callSite(s + (Locus)k + 1, entries[k]);
}

// Takes i as the first base of the repeat. For unit "CA", 5 copies and i = 1000, the reference
// length R is 10, the anchor a is 999 and the end e is 1010, one past the repeat. It returns
// without a record when too few reads are accepted, when no other length is seen, or when the base
// finds nothing to call.
void HiFiHPCaller::Engine::callSite(Locus i, const RepeatUtils::RepeatEntry& entry) {
    const int n = (int)entry.unit.size(), c = entry.count, R = n * c;
    const Locus a = i - 1, e = i + (Locus)R;
    observations.clear();
    lengths.clear();
    int rejected = 0;
    for (Read* r : reads) {
        int length = 0;
        const RepeatUtils::Measure m = RepeatUtils::measureRead(r, i, entry.unit, c, refBases.data(), refStart, profile,
                                                               param->min_map_qual, length);
        // Rejected reads count against the site in the test below; a read that is neither rejected
        // nor accepted has no effect.
        if (m == RepeatUtils::kRejected) ++rejected;
        if (m != RepeatUtils::kAccepted) continue;
        ReadClip clip;
        clip.read = r;
        int first = 0, last = 0;
        if (!r->getAlignment(i, e, first, last)) first = last = 0;
        clip.soff = first;
        clip.eoff = last;
        clip.sloc = a;
        clip.eloc = e;
        clip.apos = r->pos;
        clip.aend = r->end;
        // Holds the measured repeat length in bases, which the matrix loop divides by the unit
        // size.
        clip.mateOffset = length;
        const uint8_t* q = r->getQuals();
        int qual = 0;
        // Flag 0x10 marks a reverse-strand read, stored reversed, so its last base over the repeat
        // was sequenced first. Either way this is the quality of the first base read there, or 0
        // with no qualities or no aligned bases.
        if (q && last > first) qual = q[(r->flag & 0x10) ? last - 1 : first];
        clip.overlap = std::min(qual, 93);  // above 93 (255: missing) counts as 93
        observations.push_back(clip);
        ++lengths[length];
    }
    const int accepted = (int)observations.size();
    // Needs two accepted reads per rejected one, or ten from ploidy 2 up. With 30 accepted, a
    // diploid site passes with 3 rejected and fails with 4, while a haploid one passes with up to
    // 15.
    if (accepted == 0 || accepted < 2 * rejected || (param->ploidy >= 2 && accepted < 10 * rejected)) return;
    // Written before lengths are folded to whole copies, so the listing shows raw base lengths and
    // also covers sites where only the reference length is seen.
    if (stat) {
        fprintf(stat, "%s\t%u\t%s\t%d", ctx->shard.contig, (unsigned)i, entry.unit.c_str(), R);
        for (const auto& [len, count] : lengths) fprintf(stat, " %d:%d", len, count);
        fputc('\n', stat);
    }
    if (n > 1) {
        for (auto it = lengths.begin(); it != lengths.end();) {
            if (it->first % n == 0) {
                ++it;
                continue;
            }
            // Rounds a partial length down to whole copies: with a unit of 2, length 11 joins 10.
            // The count is copied first because erase ends the life of the entry.
            const int folded = n * (it->first / n);
            const int count = it->second;
            it = lengths.erase(it);
            lengths[folded] += count;
        }
    }
    // Adds the reference length with no reads if it is absent and leaves an existing count alone.
    // R is then within lmin to lmax, and a single entry means no other length was seen.
    lengths.emplace(R, 0);
    if (lengths.size() == 1) return;

    const int lmin = lengths.begin()->first, lmax = lengths.rbegin()->first;
    // One buffer serves all alleles: the anchor followed by lmax - lmin repeat bases, each allele
    // being a prefix of it. For unit "CA", anchor G, R = 10 and lengths 8, 10 and 12 it holds
    // GCACA, so the reference is GCA and the alternatives are G and GCACA.
    alleleBases.assign((size_t)(lmax - lmin + 1), 'N');
    const char anchor = refBases[a - refStart];
    alleleBases[0] = RepeatUtils::baseCodes[(unsigned char)anchor] < 4 ? anchor : 'N';
    for (int k = 0; k < lmax - lmin; ++k) alleleBases[(size_t)k + 1] = entry.unit[(size_t)(k % n)];
    Allele ref(alleleBases.data(), R - lmin + 1, 0);
    alts.clear();
    // Index 0 is the reference and the rest follow alts in rising length. The matrix columns use
    // the same order.
    std::vector<int> alleleLength{R};
    for (const auto& [len, count] : lengths) {
        if (len == R) continue;
        alts.emplace_back(alleleBases.data(), len - lmin + 1, 0);
        alleleLength.push_back(len);
    }

    RepeatUtils::Code code = 0;
    // The code describes the reference repeat and its surroundings, so one serves all alleles. If
    // it cannot be built, each allele uses the fallback.
    const bool hasCode =
        RepeatUtils::makeCode(refBases.data(), refStart, refEnd, i, n, c, param->repeat_extension, code);
    const size_t nAlleles = alleleLength.size(), rows = observations.size();
    matrix.assign(rows * nAlleles, 0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t k = 0; k < nAlleles; ++k) {
        const int t = alleleLength[k] / n;
        RepeatUtils::ModelEntry table;
        const bool found = hasCode && model->lookup(code, t, table);
        for (size_t j = 0; j < rows; ++j) {
            // Integer division rounds down just as the folding above does, so a length of 11 with
            // a unit of 2 scores as 5 copies.
            const int o = observations[j].mateOffset / n;
            const double v = found ? table.value(o)
                                   : fallbackLikelihood(o, t, param->lambda,
                                                        qualToErrorProbTable[observations[j].overlap]);
            matrix[j * nAlleles + k] = v;
            // A likelihood that is not finite leaves the observation out (column 0 is written first).
            if (!std::isfinite(v)) matrix[j * nAlleles] = nan;
        }
    }
    // The matrix is shared by all samples; use picks the rows of one. A sample with no usable rows
    // gets equal likelihoods apart from beta.
    for (size_t s = 0; s < gls.size(); ++s) {
        use.assign(rows, 0);
        for (size_t j = 0; j < rows; ++j) {
            if (std::isnan(matrix[j * nAlleles])) continue;
            const int sn = readSampleNumber(observations[j].read);
            if (sn >= 0 && (size_t)sn < sampleIndex->size() && (*sampleIndex)[(size_t)sn] == (int)s) use[j] = 1;
        }
        gls[s].sample = (int)s;
        gls[s].ploidy = param->ploidy;
        genotypeLikelihoods(matrix.data(), rows, nAlleles, use, param->ploidy, param->beta, gls[s].log10Likelihoods);
    }
    double qual = 0;
    const int r = computeAlleleCounts(ref, alts, gls, qual, emitMode, callConf, emitConf, genotypeModel, true);
    if (r == 0) return;
    // Every allele was built with a length of at least 1, so a length that is not positive was set
    // by computeAlleleCounts, and such alleles are passed over.
    int shortest = ref.length;
    for (const Allele& al : alts)
        if (al.length > 0) shortest = std::min(shortest, al.length);
    // Cuts the repeat bases that all remaining alleles share, leaving the shortest as the anchor
    // alone. If G is dropped from GCA, G and GCACA, the lengths 3 and 5 become 1 and 3, so the
    // pair reads G and GCA.
    ref.length = ref.length - shortest + 1;
    for (Allele& al : alts)
        if (al.length > 0) al.length = al.length - shortest + 1;
    // Observation j and matrix row j belong to the same read, so neither may be reordered or
    // filtered alone before this call.
    annotate(a, ref, alts, gls, nullptr, qual, &observations, matrix.data());
}

namespace {
TemplateAlgoBuilder<HiFiHPCaller> germvaneHPBuilder("GermvaneHP", "Germvane");
}  // namespace
