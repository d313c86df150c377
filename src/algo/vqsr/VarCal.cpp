/*
 * Reads the recalibration options, then gathers variants shard by shard and labels them from the
 * resource files. The constructor parses and checks the options, init opens the caches, and each
 * Engine collects data in exec and hands them over in done. merge appends those results to one
 * list, which close passes to prepareData before freeing it. Engines take their caches from the
 * VarCal object and read its annotations, filters and parameters while collecting, so init must
 * come before them and release after their last use.
 */
#include "algo/vqsr/VarCal.h"

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/vqsr/MultivariateGaussian.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/JavaUtil.h"
#include "base/StringUtil.h"
#include "base/Timer.h"
#include "readdata/genome/FAHandle.h"

// Written by parseOptions with the seed in use, including one drawn at random; a later VarCal
// object overwrites it.
int64_t g_varcalSeed = 0;

namespace {

// The vcf entry must stay first: parseOptions maps the short option -v to index 0. An added entry
// also needs its own branch there, or its value is accepted and ignored.
const Option kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", 1, 0, "Resource VCF file name"},
    {"resource_param", 1, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", 1, 0, "Aggregate VCF file"},
    {"annotation", 1, 0, "Annotation"},
    {"tranche", 1, 0, "truth sensitivity level (default: [90,99,99.9,100])"},
    {"all_poly", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"max_gaussians", 1, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", 1, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", 1, 0, "random seed"},
    {"consistent", 0, 0, nullptr},
    {"partsize", 1, 0, nullptr},
    {"shrinkage", 1, 0, nullptr},
    {"dirichlet", 1, 0, nullptr},
    {"prior_counts", 1, 0, nullptr},
    {"max_mq", 1, 0, "Maximum MQ"},
    {"kmeans_iter", 1, 0, nullptr},
    {"max_iter", 1, 0, "Maximum of VBEM iterations (default: 150)"},
    {"min_iter", 1, 0, nullptr},
    {"min_training_variants", 1, 0, nullptr},
    {"std_thresh", 1, 0, nullptr},
    {"prob_tol", 1, 0, nullptr},
    {"min_accept_lod", 1, 0, nullptr},
    {"bad_lod_thresh", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches output file"},
    {"plot_sample_size", 1, 0, nullptr},
    {"plot_simu_steps", 1, 0, nullptr},
    {"plot_file", 1, 0, "Plot data output file"},
    {"target_titv", 1, 0, nullptr},
    {"iter_for_marginal", 1, 0, nullptr},
    {"iter_for_marginal_mode", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Option value checks with the algo's messages.
struct ValueParser {
    // Keeps a reference and plain pointers, so it must not outlive the algo name, the option name
    // or the argument text. parseOptions makes a new one for each option it reads.
    const std::string& algo;
    const char* option;
    const char* text;

    [[noreturn]] void invalid() const {
        throw InvalidArgument(formatError("%s: Invalid %s value %s\n", algo.c_str(), option, text));
    }
    [[noreturn]] void outOfRange() const {
        throw InvalidArgument(formatError("%s: %s val %s is out of range\n", algo.c_str(), option, text));
    }
    [[noreturn]] void outOfRange(const std::string& reason) const {
        throw InvalidArgument(formatError("%s: %s val %s is %s\n", algo.c_str(), option, text, reason.c_str()));
    }
    // An int; a minimum of its own (1) gives the "not an integer >= 1" reason.
    int integer(int lo = INT_MIN) const {
        // Return code 22 means the text is not a number and 34 that the number does not fit the
        // range. Without a minimum of its own only an overflow can give 34, so the short message
        // is enough then.
        int v = 0;
        const int rc = parseIntRange(text, lo, INT_MAX, &v);
        if (rc == 22) invalid();
        if (rc == 34) {
            if (lo == INT_MIN) outOfRange();
            char reason[64];
            snprintf(reason, sizeof reason, "not an integer >= %d", lo);
            outOfRange(reason);
        }
        return v;
    }
    // Any int, then a minimum (iteration counts: an overflow keeps the plain range message).
    int iterations() const {
        // Parsed without a minimum first, so that the two failures read differently: 0 is reported
        // as not an integer >= 1, while 99999999999 is reported as out of range.
        const int v = integer();
        if (v < 1) outOfRange("not an integer >= 1");
        return v;
    }
    double real() const {
        double v = 0;
        const int rc = parseDouble(text, &v);
        if (rc == 22) invalid();
        if (rc == 34) outOfRange();
        return v;
    }
    double nonNegative() const {
        double v = 0;
        const int rc = parseDoubleRange(text, 0.0, DBL_MAX, &v);
        if (rc == 22) invalid();
        if (rc == 34) {
            char reason[64];
            snprintf(reason, sizeof reason, "not a double >= %f", 0.0);
            outOfRange(reason);
        }
        return v;
    }
    double percent() const {
        double v = 0;
        // Both ends are accepted, so 0 and 100 are valid, which matches the range the Tranche
        // constructor asserts.
        const int rc = parseDoubleRange(text, 0.0, 100.0, &v);
        if (rc == 22) invalid();
        if (rc == 34) {
            char reason[96];
            snprintf(reason, sizeof reason, "out of range [%f, %f]", 0.0, 100.0);
            outOfRange(reason);
        }
        return v;
    }
};

// Four bytes of /dev/urandom (a read error keeps what arrived, the rest zero), as a signed 32-bit value.
int64_t randomSeed() {
    unsigned char bytes[4] = {0, 0, 0, 0};
    const int fd = open("/dev/urandom", O_RDONLY);
    if (fd < 0) {
        perror("/dev/urandom");
    } else {
        size_t got = 0;
        // A read may return fewer bytes than asked for or be interrupted by a signal, so the loop
        // goes on until four bytes are in. End of file or a real error leaves the remaining bytes
        // zero.
        while (got < sizeof bytes) {
            const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) perror("/dev/urandom");
                break;
            }
            got += (size_t)n;
        }
        ::close(fd);
    }
    // Copying through memcpy avoids an unaligned or aliased read. Widening keeps the sign, so four
    // 0xFF bytes become -1 and not 4294967295.
    int32_t v;
    memcpy(&v, bytes, sizeof v);
    return (int64_t)v;
}

}  // namespace

VarCal::VarCal(const AlgoContext& c, int argc, char** argv) : Algo(c, argc > 0 && argv[0] ? argv[0] : "VarCal") {
    // When the usage text was printed, nothing is parsed and the members keep their defaults. init
    // and close return early in help mode for the same reason.
    if (printUsage("-r reference.fasta",
                   "         --algo %s --vcf input.vcf --var_type SNP \\\n         --resource resource.vcf "
                   "--resource_param resource_params \\\n         --annotation AN1 --annotation AN2 --plot_file "
                   "plot_data_output \\\n         --tranches_file tranches_file [algo_options] recal.vcf\n\n",
                   kOptions))
        return;
    // Joined before parseOptions runs, because GNU getopt may reorder argv while it parses and the
    // recorded command should show the order given.
    commandLine = "\"" + c.command_line + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    commandLine += "\"";
    parseOptions(argc, argv);
}

void VarCal::parseOptions(int argc, char** argv) {
    OptionTable table(kOptions);
    std::set<std::string> filters;
    std::string pendingResource;
    // True between a --resource and its --resource_param. It makes the two options alternate
    // strictly: a second --resource, a lone --resource_param or a --resource left over at the end
    // is refused.
    bool pending = false;
    int srandSet = 0;
    // The fixed default makes runs without --srand repeatable. Only an explicit 0 asks for a
    // random seed.
    long srandValue = 47382911;
    int index = 0;
    for (int ch; (ch = table.next(argc, argv, &index)) != -1;) {
        // The short form does not set index, which would still hold the entry of an earlier long
        // option. Long options whose table value is 0 return 0 and have index set already.
        if (ch == 'v')
            index = 0;
        else if (ch != 0)
            throw InvalidArgument(name + ": unknown option");
        const std::string opt = table.entry((size_t)index).name;
        const char* value = optarg ? optarg : "";
        const ValueParser p{name, opt.c_str(), value};
        if (opt == "vcf") {
            if (!checkVcfContigs(ctx->reference, value, true))
                throw InvalidArgument(name + ": Contigs in vcf " + value + " are not compatible with reference");
            inputVcf = value;
        } else if (opt == "var_type") {
            if (strcasecmp(value, "SNP") == 0)
                varTypeMask = 1;
            else if (strcasecmp(value, "INDEL") == 0)
                varTypeMask = 2;
            else if (strcasecmp(value, "BOTH") == 0)
                varTypeMask = 3;
            else
                p.invalid();
            varTypeText = value;
        } else if (opt == "resource") {
            if (pending) throw InvalidArgument(name + ": --resource_param need follow --resource");
            // Contigs are checked as soon as the option is read, so a resource that does not fit
            // the reference stops the run before init opens any cache.
            if (!checkVcfContigs(ctx->reference, value, false))
                throw InvalidArgument(name + ": Contigs in vcf " + value + " are not compatible with reference");
            pendingResource = value;
            pending = true;
        } else if (opt == "resource_param") {
            if (!pending) throw InvalidArgument(name + ": --resource_param need follow --resource");
            resources.emplace_back(pendingResource, value);
            pending = false;
        } else if (opt == "aggregate_data") {
            aggregatePaths.push_back(value);
        } else if (opt == "annotation") {
            // A linear search is enough for the few annotations a command line holds. The
            // comparison is case-sensitive, so DP and dp count as two.
            for (const std::string& a : annotations)
                if (a == value) throw InvalidArgument(name + ": --annotation " + value + " duplicated");
            annotations.push_back(value);
        } else if (opt == "tranche") {
            trancheTargets.push_back(p.percent());
        } else if (opt == "all_poly") {
            if (parseBool(value, &allPoly) != 0) p.invalid();
        } else if (opt == "ignore_input_filters") {
            // Repeated options add to one set. The piece "." is the VCF mark for no filter, so it
            // names nothing to ignore: "q10,.,s50" adds only q10 and s50.
            for (const std::string& piece : splitKeepEmpty(value, ','))
                if (piece != ".") filters.insert(piece);
        } else if (opt == "max_gaussians") {
            params.max_gaussians = p.integer(1);
        } else if (opt == "max_neg_gaussians") {
            params.max_neg_gaussians = p.integer(1);
        } else if (opt == "srand") {
            char* endp = nullptr;
            // strtol reports an overflow only through errno and never clears it, so an older value
            // would be taken for a failure. Base 0 accepts 0x10 as 16 and 010 as 8.
            errno = 0;
            const long v = strtol(value, &endp, 0);
            if (endp == value) p.invalid();
            if (errno == ERANGE) p.outOfRange();
            srandValue = v;
            srandSet = 1;
        } else if (opt == "consistent") {
            params.consistent = 1;
        } else if (opt == "partsize") {
            params.partsize = p.integer(1);
        } else if (opt == "shrinkage") {
            params.shrinkage = p.real();
        } else if (opt == "dirichlet") {
            params.dirichlet = p.real();
        } else if (opt == "prior_counts") {
            params.prior_counts = p.real();
        } else if (opt == "max_mq") {
            params.max_mq = p.nonNegative();
        } else if (opt == "kmeans_iter") {
            params.kmeans_iter = p.integer();
        } else if (opt == "max_iter") {
            params.max_iter = p.iterations();
        } else if (opt == "min_iter") {
            params.min_iter = p.integer();
        } else if (opt == "min_training_variants") {
            params.min_training_variants = p.integer();
        } else if (opt == "std_thresh") {
            params.std_thresh = p.nonNegative();
        } else if (opt == "prob_tol") {
            params.prob_tol = p.nonNegative();
        } else if (opt == "min_accept_lod") {
            params.min_accept_lod = p.real();
        } else if (opt == "bad_lod_thresh") {
            params.bad_lod_thresh = p.real();
        } else if (opt == "tranches_file") {
            tranchesFile = value;
        } else if (opt == "plot_sample_size") {
            plotSampleSize = p.integer();
        } else if (opt == "plot_simu_steps") {
            plotSimuSteps = p.integer();
        } else if (opt == "plot_file") {
            plotFile = value;
        } else if (opt == "target_titv") {
            targetTitv = p.nonNegative();
        } else if (opt == "iter_for_marginal") {
            params.iter_for_marginal = p.iterations();
        } else if (opt == "iter_for_marginal_mode") {
            params.iter_for_marginal_mode = p.integer();
        } else if (opt == "debug") {
            params.debug = p.integer();
        }
    }
    (void)srandSet;
    if (pending) throw InvalidArgument(name + ": --resource_param need follow --resource");
    // -1 means the option was not given, a value that integer(1) cannot return. Only a pure INDEL
    // run gets 4; SNP and BOTH get 8.
    if (params.max_gaussians == -1) params.max_gaussians = varTypeMask == 2 ? 4 : 8;
    fprintf(stderr, "maxGaussians = %d\n", params.max_gaussians);
    // Once the options are consumed, optind points at the first remaining argument, and exactly
    // one is allowed: the output path.
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (inputVcf.empty()) throw InvalidArgument(name + ": missing input vcf file");
    if (resources.empty()) throw InvalidArgument(name + ": missing options --resource and --resource_param");
    if (tranchesFile.empty()) throw InvalidArgument(name + ": missing option --tranches_file");
    if (annotations.empty()) throw InvalidArgument(name + ": missing option --annotation");
    // The comparison is strict and negated, so an equal count and NaN are both refused. With 5
    // annotations, 5 fails and 5.5 passes.
    if (!(params.prior_counts > (double)annotations.size()))
        throw InvalidArgument(formatError(
            "%s: prior_counts %d must be bigger than number of annotations %d. Please increase prior_counts.\n",
            name.c_str(), (int)params.prior_counts, (int)annotations.size()));

    outputPath = argv[optind];
    ctx->reference->getContigs(contigs);
    // Maps a contig name to its place in the reference order. collect hands this map to
    // VariantDatum::fill for each record.
    for (size_t i = 0; i < contigs.size(); ++i) contigIndex[contigs[i].name] = (int)i;
    // Owned by this object until release. The local set is moved from and must not be used
    // afterwards.
    ignoredFilters = new std::set<std::string>(std::move(filters));

    seed = srandValue == 0 ? randomSeed() : (int64_t)srandValue;
    g_varcalSeed = seed;
    generator = new JavaUtil::Random(seed);
    // These draws are discarded. Their number is part of what a seed means: changing it shifts
    // each later draw from the generator, and so the results for the same seed.
    for (int i = 0; i < 801; ++i) generator->next(32);
}

VarCal::~VarCal() { release(); }

// Runs from close and again from the destructor. Resetting each pointer and clearing each list
// makes the second call do nothing.
void VarCal::release() {
    delete generator;
    generator = nullptr;
    delete ignoredFilters;
    ignoredFilters = nullptr;
    for (VCFCache* c : aggregateCaches) delete c;
    aggregateCaches.clear();
    for (TrainingSource* s : trainingSources) delete s;
    trainingSources.clear();
    delete inputCache;
    inputCache = nullptr;
}

void VarCal::init() {
    if (ctx->mode == AlgoContext::kHelp) return;
    for (const std::string& path : aggregatePaths) aggregateCaches.push_back(new VCFCache(path));
    for (const auto& [path, text] : resources) {
        // The unique_ptr frees the source if parseTrainingSource throws. After that the list owns
        // it, and release deletes it.
        std::unique_ptr<TrainingSource> s(new TrainingSource());
        parseTrainingSource(*s, path, text, name);
        trainingSources.push_back(s.release());
    }
    inputCache = new VCFCache(inputVcf);
}

void VarCal::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    if (!outputPath.empty()) {
        outputs.push_back(outputPath);
        // The index path is listed only when the output is of a kind that gets one, so a caller
        // does not expect a file that is not written.
        if (OutputFiles::wantsIndex(outputPath)) outputs.push_back(vcfIndexPath(outputPath));
    }
    if (!tranchesFile.empty()) outputs.push_back(tranchesFile);
    if (!plotFile.empty()) outputs.push_back(plotFile);
    if (!inputVcf.empty()) inputs.push_back(inputVcf);
    for (const std::string& a : aggregatePaths) inputs.push_back(a);
    for (const auto& r : resources) inputs.push_back(r.first);
}

void VarCal::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    // Takes ownership at once, so the result is freed even if the insert throws. The data are
    // moved, and their order in the list is the order of the merge calls.
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    data.insert(data.end(), std::make_move_iterator(r->data.begin()), std::make_move_iterator(r->data.end()));
}

Algo::Engine* VarCal::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

void VarCal::close() {
    if (ctx->mode == AlgoContext::kHelp) return;
    // Works on the whole merged list, so each merge must be done by now. The values are freed only
    // after it returns.
    prepareData();
    // The data's values are freed on the pool: a million data hold two million blocks.
    runParts(ctx->coop, (int)data.size(), taskRows(ctx->coop, (int)data.size()), [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            // Swapping with an empty temporary gives the memory back, whereas clear would keep the
            // capacity. Each task touches only its own range of data, so no lock is needed.
            std::vector<double>().swap(data[(size_t)i].x);
            std::vector<bool>().swap(data[(size_t)i].missingBits);
        }
    });
    std::vector<VariantDatum>().swap(data);
    release();
}

// ---- engine -------------------------------------------------------------------------------------------------

VarCal::Engine::Engine(const AlgoContext& c, VarCal& a) : Algo::Engine(c, a) {
    // Each engine has its own clones of these caches, so the contig and the loaded range it sets
    // are not shared with another engine. The destructor deletes the clones and the source copies.
    for (VCFCache* cache : a.aggregateCaches) aggregateCaches.push_back(cache->clone());
    for (TrainingSource* s : a.trainingSources) sources.push_back(new TrainingSource(*s));
    if (a.inputCache) input = a.inputCache->clone();
}

VarCal::Engine::~Engine() {
    for (VCFCache* c : aggregateCaches) delete c;
    for (TrainingSource* s : sources) delete s;
    delete input;
}

void VarCal::Engine::init() {
    Algo::Engine::init();
    const char* contig = ctx->shard.contig;
    for (VCFCache* c : aggregateCaches) c->setContig(contig);
    for (TrainingSource* s : sources) s->cache->setContig(contig);
    if (input) input->setContig(contig);
    // byPos and indexed are reset together: indexed says how many data are already in the map, and
    // a mismatch would skip data or enter them twice.
    byPos.clear();
    indexed = 0;
}

void VarCal::Engine::collect(Locus start, Locus end, const std::vector<const VCFCache::Event*>& list,
                             std::vector<VariantDatum>& out, bool aggre) {
    // Read-only access to state shared by the engines. ignoredFilters is dereferenced below, so
    // collect must not run after release has set it to null.
    const VarCal& a = static_cast<const VarCal&>(*algo);
    for (const VCFCache::Event* e : list) {
        // The range is half open. For a step from 100 to 200, a record at 200 is left to the step
        // that starts there, so neighbouring steps do not both take it.
        if (!((Locus)e->pos >= start && (Locus)e->pos < end)) continue;
        VariantDatum d;
        d.aggre = aggre;
        const int mask = classifyAlleles(e->column(VCFCache::Event::REF), e->column(VCFCache::Event::ALT), &d.numAlts);
        d.varType = (int16_t)mask;
        // Bit 2 decides the class, so a site with both bits counts as an INDEL: mask 3 is skipped
        // in a SNP run and kept for INDEL or BOTH. Mask 0 needs its own test below, since it would
        // fall into class 1 here.
        const int cls = (mask & 2) ? 2 : 1;
        if (mask == 0 || !(cls & a.varTypeMask)) continue;
        if (VariantDatum::fill(*e, d, a.annotations, a.contigIndex, *a.ignoredFilters, a.params.debug))
            out.push_back(std::move(d));
    }
}

void VarCal::Engine::exec(Locus first, Locus second) {
    static TimerStats* timer = getTimer("fetch_db");
    start = second;
    events.clear();
    ScopedTimer t(timer);
    // Input and aggregate records go into the same list and differ by the aggre flag. Both are
    // collected before the sources are looked at, so that the labels below reach either kind.
    if (input) {
        input->load(first, second);
        input->getEvents(first, second, events);
        collect(first, second, events, data, false);
    }
    for (VCFCache* c : aggregateCaches) {
        std::vector<const VCFCache::Event*> buffer;
        c->load(first, second);
        c->getEvents(first, second, buffer);
        collect(first, second, buffer, data, true);
    }
    // The position index covers every datum of the piece so far; it grows with the data instead of being rebuilt
    // at every step (equal positions stay in datum order).
    for (size_t i = indexed; i < data.size(); ++i) byPos.emplace(data[i].pos, i);
    indexed = data.size();
    for (TrainingSource* s : sources) {
        std::vector<const VCFCache::Event*> buffer;
        s->cache->load(first, second);
        s->cache->getEvents(first, second, buffer);
        for (const VCFCache::Event* e : buffer) {
            // Several data can share a position, for example one from the input and one from an
            // aggregate file. Each is tested and labelled on its own.
            auto range = byPos.equal_range(e->pos);
            for (auto it = range.first; it != range.second; ++it) {
                VariantDatum& d = data[it->second];
                // Set before the tests below, so a bad source marks each datum at the position,
                // whatever the record's alleles or filter.
                if (s->bad) d.bad = true;
                const char* alt = e->column(VCFCache::Event::ALT);
                const int mask = classifyAlleles(e->column(VCFCache::Event::REF), alt, nullptr);
                // Compares only the INDEL bit: a SNP record does not label an indel at the same
                // position, nor the reverse. The alleles themselves are not compared.
                if (mask == 0 || (mask & 2) != (d.varType & 2)) continue;
                if (strcmp(alt, ".") == 0) continue;
                const char* filter = e->column(VCFCache::Event::FILTER);
                // An empty column, "." and PASS in any case count as unfiltered. A record that
                // failed a filter gives no label and no prior.
                if (!(filter[0] == 0 || strcmp(filter, ".") == 0 || strcasecmp(filter, "PASS") == 0)) continue;
                // Flags are only ever switched on and the prior only rises, so the order of the
                // sources does not matter. cc goes up once per matching record, not once per
                // source.
                if (s->known) d.known = true;
                if (s->truth) d.truth = true;
                if (s->training) d.training = true;
                if (s->consensus) ++d.cc;
                d.prior = std::max(d.prior, s->prior);
            }
        }
    }
}

Algo::Result* VarCal::Engine::done() {
    std::unique_ptr<Result> r(new Result());
    for (VariantDatum& d : data) {
        // Turns the phred-scaled prior into log10 odds of being true: 10 gives e = 0.1 and
        // log10(0.9) - log10(0.1), about 0.954. This waits until the last exec, because exec
        // compares priors on the phred scale, and it must happen only once per datum.
        const double e = pow(10.0, -d.prior / 10.0);
        d.prior = log10(1 - e) - log10(1 - (1 - e));
    }
    // The swap hands the data over without a copy. The positions in byPos would then point into an
    // empty list, so the map and indexed are reset with it.
    r->data.swap(data);
    data.clear();
    byPos.clear();
    indexed = 0;
    return r.release();
}

// Its constructor runs at program start, before main, and makes the algo known under the name
// VarCal.
static TemplateAlgoBuilder<VarCal> registerVarCal("VarCal", "VarCal");
