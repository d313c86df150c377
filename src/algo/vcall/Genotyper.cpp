// Genotyper: options and set-up, the likelihood tables, the pileup accumulation, the step walk with SNP
// calling, indel discovery and genotyping, and the given-alleles loader.
#include "algo/vcall/Genotyper.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <new>

#include "algo/OptionTable.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/MathUtil.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VariantContext.h"

namespace {

Logger logger("Genotyper");

// parseOptions() compares these names one by one, so a new entry needs a branch there. An option
// that is in the table but has no branch is accepted and has no effect. The all-null entry closes
// the table.
const Option kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 0, "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"cap_base_qual", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Reference bases kept on both sides of a step when indels are called.
constexpr Locus kIndelPad = 200;
// The sequence annotations of a site read the reference of its block: kAnnotationBlock bases starting at a
// multiple of it, with the step's indel padding. That is the window of the step that holds the site in runs of
// the default 1000-base steps on pieces that start at such multiples, and stays so under any other layout.
constexpr Locus kAnnotationBlock = 1000;

// Appends to out without clearing it, so repeating an option adds to the earlier list. Empty
// pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty string.
void splitList(const char* text, std::vector<std::string>& out) {
    const char* p = text;
    for (;;) {
        const char* comma = strchr(p, ',');
        if (!comma) {
            out.emplace_back(p);
            return;
        }
        out.emplace_back(p, comma);
        p = comma + 1;
    }
}

// Byte order over the common length, the shorter first when one is a prefix of the other.
int compareBases(const char* a, int na, const char* b, int nb) {
    // A length of zero compares equal here, so the length test below decides: an empty allele
    // sorts before a non-empty one, and "AC" before "ACG".
    int c = memcmp(a, b, (size_t)std::min(na, nb));
    if (c != 0) return c;
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// True for n = 0, which lets the empty side of an insertion or a deletion pass. Lower-case letters
// fail, since baseCode() knows upper case alone.
bool allACGT(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (Genotyper::baseCode(s[i]) > 3) return false;
    return true;
}

// Rounds to one decimal, halves away from zero: -1.26 becomes 12.6, then 13, then -1.3. The two
// minus signs make an input of 0 come out as +0 and not as -0.
double roundTenth(double v) { return -0.1 * std::round(-10.0 * v); }

// The memory must be released with free(), not delete. A request for zero bytes is raised to 16,
// so the result is a real block in that case too.
void* alignedAlloc(size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 16, bytes ? bytes : 16) != 0) throw std::bad_alloc();
    return p;
}

// Adds n values (n even) two at a time.
inline void addRow(double* __restrict dst, const double* __restrict src, int n) {
    // An odd n would read and write one value past the row, which is why the table's stride is
    // rounded up to an even number. The __restrict pointers promise that the two rows do not
    // overlap.
    for (int i = 0; i < n; i += 2) {
        dst[i] += src[i];
        dst[i + 1] += src[i + 1];
    }
}

// Shared by all engines of the process, hence atomic. The engine that raises it from 0 writes the
// warning, so a file full of such alleles logs one line.
std::atomic<int> badGivenAlleles{0};

}  // namespace

// ---- base codes ---------------------------------------------------------------------------------------------

int Genotyper::baseCode(char c) {
    // Codes 0 to 3 are also the allele numbers of the likelihood table. N, lower-case letters and
    // anything else give 4, which callers must test for before they index with the code.
    switch (c) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return 4;
    }
}

const char* Genotyper::codeAllele(int code) {
    // The texts are static, so an Allele may point at them without owning anything. The mask keeps
    // the index inside the array but would turn code 4 into "A", so callers pass 0 to 3.
    static const char* const kText[] = {"A", "C", "G", "T"};
    return kText[code & 3];
}

// ---- likelihood tables --------------------------------------------------------------------------------------

Genotyper::BaseLikelihoodTable::~BaseLikelihoodTable() { free(storage); }

// Builds rows of log10 P(observation | genotype), one value per genotype of the four bases. The
// first rows, at q * 4 + b, are for a single base b of quality q. Diploid runs add rows for two
// mates that read the same position. Summing rows over the reads then gives the log-likelihoods of
// a site without any log or pow per base.
void Genotyper::BaseLikelihoodTable::init(const Param& p, thread_coop* pool) {
    static TimerStats* timer = getTimer("init_lookup");
    ScopedTimer scope(timer);
    ploidy = p.ploidy;
    min_base_qual = p.min_base_qual;
    cap_base_qual = p.cap_base_qual;
    numGenotypes = (int)GenotypeIndex::genotypeCount(ploidy, 4);
    // Rounded up to even for addRow(): ploidy 4 has 35 genotypes and a stride of 36. Two doubles
    // are 16 bytes, so each row also keeps the 16-byte alignment of the block.
    stride = (numGenotypes + 1) & ~1;
    const bool pairs = ploidy == 2;
    const size_t count = (size_t)kSingleEntries + (pairs ? (size_t)kPairEntries : 0);
    free(storage);
    storage = nullptr;
    storage = (double*)alignedAlloc(count * (size_t)stride * sizeof(double));
    // The pair slots exist for every ploidy but stay null unless it is 2. Pair entries must not be
    // looked up otherwise; exec() sends reads to accumulateMatePairs() in the diploid case alone.
    entries.assign((size_t)kSingleEntries + kPairEntries, nullptr);
    for (size_t i = 0; i < count; ++i) entries[i] = storage + i * (size_t)stride;

    // Allele copy counts of every genotype, in genotype order.
    std::vector<int> counts;
    // The walk order of GenotypeIndex fixes which column of a row belongs to which genotype.
    // callSnp() relies on the same order when it computes y * (y + 1) / 2 + x for a diploid
    // genotype.
    GenotypeIndex g(4);
    g.first(ploidy);
    do {
        for (int a = 0; a < 4; ++a) counts.push_back(g.counts[(size_t)a]);
    } while (g.next());

    // Template probabilities: diploid reads allow a small chance that the sequenced molecule differs from the
    // allele it came from; other ploidies take the allele as the template.
    double tmpl[4][4];
    // Each row of tmpl sums to 1: 0.9999 for the allele itself and 0.0001 shared by the three
    // other bases.
    for (int a = 0; a < 4; ++a)
        for (int t = 0; t < 4; ++t) tmpl[a][t] = pairs ? (t == a ? 1 - 1e-4 : 1e-4 / 3) : (t == a ? 1.0 : 0.0);
    double obs[256][4][4];  // P(b | t, q)
    for (int q = 0; q < 256; ++q) {
        // Phred scale: q = 20 gives e = 0.01, so the matching base has 0.99 and each of the other
        // three 0.0033.
        double e = std::pow(10.0, -q / 10.0);
        for (int b = 0; b < 4; ++b)
            for (int t = 0; t < 4; ++t) obs[q][b][t] = b == t ? 1 - e : e / 3;
    }
    const double logPloidy = std::log10((double)ploidy);
    // u[a] is the probability of the observation if the molecule came from allele a. A genotype's
    // value is the mean of u over its copies. Example: an A of quality 20 under diploid A/C gives
    // (0.9899 + 0.0034) / 2 = 0.497, stored as about -0.304.
    auto fill = [&](double* out, const double u[4]) {
        for (int k = 0; k < numGenotypes; ++k) {
            double s = 0;
            for (int a = 0; a < 4; ++a) s += counts[(size_t)k * 4 + a] * u[a];
            out[k] = std::log10(s) - logPloidy;
        }
        // addRow() adds the padding column too, so it has to hold a defined number; zero leaves
        // the sums' own padding at zero.
        for (int k = numGenotypes; k < stride; ++k) out[k] = 0;
    };
    for (int q = 0; q < 256; ++q)
        for (int b = 0; b < 4; ++b) {
            double u[4];
            for (int a = 0; a < 4; ++a) {
                u[a] = 0;
                for (int t = 0; t < 4; ++t) u[a] += tmpl[a][t] * obs[q][b][t];
            }
            fill(storage + (size_t)(q * 4 + b) * stride, u);
        }
    // Only diploid runs go on from here; for the other ploidies storage was sized without room for
    // pair rows.
    if (!pairs) return;
    // Mate-pair entries: the mates' order does not matter, so each entry with q1 < q2 (or q1 = q2 and b1 <= b2)
    // is computed once and copied to its mirror (q2, q1, b2, b1). Row q1 writes every entry of its canonical
    // half and their mirrors, so rows are independent and may be built in parallel.
    auto pairIndex = [](int q1, int q2, int b1, int b2) {
        // Position of a mate-pair row behind the single rows, with the qualities as the outer
        // digits and the bases as the inner ones. For q1 = 30, q2 = 20, b1 = 0, b2 = 2 it is ((30
        // * 256 + 20) * 4 + 0) * 4 + 2 = 123202 past kSingleEntries.
        return kSingleEntries + (((size_t)(q1 * 256 + q2) * 4 + b1) * 4 + b2);
    };
    auto buildRow = [&](int q1) {
        for (int q2 = q1; q2 < 256; ++q2)
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = q2 == q1 ? b1 : 0; b2 < 4; ++b2) {
                    double u[4];
                    // The mates are independent once the template t is known, so a wrong template
                    // is shared by both. Two C reads of quality 30 over allele A give about
                    // 3.3e-5, mostly from the template term; two independent errors would give
                    // 1.1e-7. The pair thus counts for less than two separate reads.
                    for (int a = 0; a < 4; ++a) {
                        u[a] = 0;
                        for (int t = 0; t < 4; ++t) {
                            // Quality 0 means "ignore this mate": its factor is 1 for every
                            // template, so the entry equals the single entry of the other mate.
                            // accumulateMatePairs() passes 0 for a base below the minimum quality.
                            double f1 = q1 > 0 ? obs[q1][b1][t] : 1.0;
                            double f2 = q2 > 0 ? obs[q2][b2][t] : 1.0;
                            u[a] += tmpl[a][t] * f1 * f2;
                        }
                    }
                    double* out = storage + pairIndex(q1, q2, b1, b2) * stride;
                    fill(out, u);
                    // An entry with equal qualities and equal bases is its own mirror; copying it
                    // would be a memcpy onto itself.
                    if (q2 != q1 || b2 != b1)
                        memcpy(storage + pairIndex(q2, q1, b2, b1) * stride, out, (size_t)stride * sizeof(double));
                }
    };
    if (!pool || pool->thread_count() < 2) {
        for (int q1 = 0; q1 < 256; ++q1) buildRow(q1);
        return;
    }
    // Rows shrink as q1 grows: tasks take rows from both ends so that they cost about the same.
    std::vector<std::future<void>> tasks;
    // Row q1 has 256 - q1 values of q2, so rows k and 255 - k have 257 together for every k. The
    // 128 tasks cover the 256 rows once each.
    for (int k = 0; k < 128; ++k)
        tasks.push_back(thread_coop::submit(pool, [&buildRow, k] {
            buildRow(k);
            buildRow(255 - k);
        }));
    thread_coop::run(pool, 0);
    // Every future is waited for before an error is rethrown. The tasks use obs, tmpl and fill of
    // this call by reference, so leaving at the first failure could destroy them under tasks that
    // still run. The first error is the one reported.
    std::exception_ptr error;
    for (std::future<void>& f : tasks) {
        try {
            f.get();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

// ---- the algo -----------------------------------------------------------------------------------------------

Genotyper::Genotyper(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    addCommandLineHeader(argc, argv);
    if (printUsage("-i input.bam -r reference.fasta",
                   "         --algo %s [algo_options] output.vcf[.gz]\n\n", kOptions))
        return;
    try {
        parseOptions(argc, argv);
        // Merging works on finished partial files, so the demands for a reference and reads, and
        // the building of the pair HMM, are left out. init() builds no table when there is no HMM.
        if (!mergeMode) prepareCalling();
    } catch (...) {
        // A constructor that throws does not get its own destructor run, so the HMM made in
        // prepareCalling() has to be freed here.
        delete param.hmm;
        param.hmm = nullptr;
        throw;
    }
}

Genotyper::~Genotyper() { delete param.hmm; }

// Texts that need the complete command line (given file, samples, annotations, HMM settings) are
// only stored here and handled in prepareCalling() after the loop. Their order among the options
// therefore does not matter.
void Genotyper::parseOptions(int argc, char** argv) {
    OptionTable options(kOptions);
    int index = 0;
    for (int c; (c = options.next(argc, argv, &index)) != -1;) {
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.entry((size_t)index).name;
        const char* v = optarg ? optarg : "";
        if (opt == "annotation") {
            splitList(v, annotationList);
        } else if (opt == "dbsnp") {
            dbsnpFile = v;
        } else if (opt == "var_type") {
            // The type is a bit set: 1 for SNPs, 2 for indels, 3 for both. The engine tests the
            // bits separately with & 1 and & 2.
            if (!strcasecmp(v, "SNP"))
                param.var_type = 1;
            else if (!strcasecmp(v, "INDEL"))
                param.var_type = 2;
            else if (!strcasecmp(v, "BOTH") || !strcasecmp(v, "ALL"))
                param.var_type = 3;
            else
                throw InvalidArgument(name + ": unknown variant type " + v);
        } else if (opt == "call_conf") {
            callConf = strtod(v, nullptr);
        } else if (opt == "emit_conf") {
            emitConf = strtod(v, nullptr);
        } else if (opt == "emit_mode") {
            setEmitMode(v, false);
        } else if (opt == "genotype_model") {
            setGenotypeModel(v);
        } else if (opt == "min_base_qual") {
            long q = strtol(v, nullptr, 10);
            // The table has rows for the qualities 0 to 255, which is also the range of the
            // uint8_t qualities of a read.
            if (q < 0 || q > 255) throw InvalidArgument(name + ": invalid min_base_qual " + v);
            param.min_base_qual = (int)q;
        } else if (opt == "cap_base_qual") {
            long q = strtol(v, nullptr, 10);
            if (q != 0 && q != 1) throw InvalidArgument(name + ": invalid cap_base_qual " + v);
            param.cap_base_qual = (int)q;
        } else if (opt == "phmm_param") {
            // Repeated options are joined with commas into one list. prepareCalling() reads it
            // from left to right into a map, so the last value given for a key wins.
            if (!param.phmm_param.empty()) param.phmm_param += ",";
            param.phmm_param += v;
        } else if (opt == "ploidy") {
            long n = strtol(v, nullptr, 10);
            // Far above any real ploidy, and below the point where the genotype count of the table overflows.
            if (n < 1) throw InvalidArgument(name + ": invalid ploidy " + v);
            // The clamp stops a value such as 5000000000 from wrapping to some small int. What is
            // left above 64 is refused in prepareCalling(), before a table is sized from it.
            param.ploidy = (int)std::min<long>(n, INT_MAX);
        } else if (opt == "given") {
            givenPath = v;
        } else if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "read_flag_mask") {
            param.read_flag_mask = parseReadFlagMask(param.read_flag_mask, v, param.fixed_flag_bits);
        } else if (opt == "sample") {
            splitList(v, sampleList);
        }
    }
    // After the option loop optind points at the first argument that is no option. That one is the
    // output; in merge mode the arguments behind it are the partial files, otherwise anything more
    // is an error.
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    if (mergeMode) takePartialFiles(argc - optind - 1, argv + optind + 1);
}

// Checks the inputs first, so that a missing reference or bam is reported before the given file is
// opened or the HMM allocated. It can throw after param.hmm is set; the constructor frees it then.
void Genotyper::prepareCalling() {
    if (!ctx->reference) {
        if (ctx->reads) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    }
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    if (param.var_type < 1 || param.var_type > 3) throw InvalidArgument(name + ": invalid variant type");
    if (param.ploidy > 64) throw InvalidArgument(name + ": invalid ploidy " + std::to_string(param.ploidy));
    if (!givenPath.empty()) {
        openGiven(givenPath);
    }
    if (!sampleList.empty()) selectSamples(sampleList);
    if (!annotationList.empty()) setAnnotations(annotationList);
    param.hmm = new PairHMM((uint8_t)45, (uint8_t)10);
    if (!param.phmm_param.empty()) {
        std::vector<std::string> items;
        splitList(param.phmm_param.c_str(), items);
        std::map<std::string, double> values;
        for (const std::string& item : items) {
            // Each item must read key=value with a value present. An empty item, as left by a
            // stray comma, has no '=' and is refused.
            size_t eq = item.find('=');
            if (eq == std::string::npos || eq + 1 >= item.size())
                throw InvalidArgument(name + ": invalid phmm_param format " + param.phmm_param);
            const char* text = item.c_str() + eq + 1;
            char* stop = nullptr;
            double d = strtod(text, &stop);
            // The number has to fill the whole value: "0.1" passes, "0.1x" and "x" do not.
            if (stop == text || *stop != '\0')
                throw InvalidArgument(name + ": invalid phmm_param format " + param.phmm_param);
            values[item.substr(0, eq)] = d;
        }
        if (!param.hmm->setParams(values))
            throw InvalidArgument(name + ": invalid phmm_param settings " + param.phmm_param);
    }
}

void Genotyper::init() {
    VariantCallAlgo::init();
    // The table is built here rather than in the constructor: the run's workers have started, so they can
    // share the work.
    if (param.hmm) table.init(param, ctx->coop);
}

Algo::Engine* Genotyper::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

// ---- the engine ---------------------------------------------------------------------------------------------

Genotyper::Engine::Engine(const AlgoContext& c, Genotyper& a)
    : VariantCallAlgo::Engine(c, a), param(&a.param), hmm(a.param.hmm), table(&a.table), scratch(4) {
    // One entry per output sample, in column order. Sample and ploidy are set once; from site to
    // site only log10Likelihoods changes, and an empty vector there stands for a sample without
    // data.
    gls.resize(samples->size());
    for (size_t s = 0; s < gls.size(); ++s) {
        gls[s].sample = (int)s;
        gls[s].ploidy = param->ploidy;
    }
}

Genotyper::Engine::~Engine() { free(buffer); }

// Gives the sample's column in gls and in the sums. A number outside sampleIndex gives -1, and
// every caller passes over a read whose column is negative.
int Genotyper::Engine::columnOf(const Read* r) const {
    int sn = readSampleNumber(r);
    if (sn < 0 || (size_t)sn >= sampleIndex->size()) return -1;
    return (*sampleIndex)[(size_t)sn];
}

// Gives n zeroed positions for every sample. One block holds the sums of all samples, capacity
// rows each, followed by the per-position counts. It grows when a larger step comes and is
// otherwise reused, so pointers into it hold only until the next call.
void Genotyper::Engine::resetWindow(uint32_t n) {
    const size_t ns = samples->size();
    const size_t stride = (size_t)table->stride;
    if (n > capacity) {
        free(buffer);
        buffer = nullptr;
        siteCounts = nullptr;
        // The pointers and the capacity are reset before the allocation. If that throws, the
        // engine holds an empty buffer and the destructor has nothing to free twice.
        capacity = 0;
        buffer = (double*)alignedAlloc((size_t)n * (stride * ns * sizeof(double) + sizeof(SiteCounts)));
        capacity = n;
        siteCounts = (SiteCounts*)(buffer + ns * capacity * stride);
    }
    // Samples lie capacity rows apart, not n, so the rows in use are not contiguous when n is
    // smaller. Each sample's first n rows are therefore cleared separately.
    for (size_t s = 0; s < ns; ++s) memset(sums(s, 0), 0, (size_t)n * stride * sizeof(double));
    memset(siteCounts, 0, (size_t)n * sizeof(SiteCounts));
}

// Adds the table rows of one aligned block to the sums of the read's sample. sampleSums is the row
// of stepStart, and [from, to) must lie inside the step, as it does for blocks cut to the step's
// window.
void Genotyper::Engine::addAlignedBases(const Read* r, const ReadBlock& blk, Locus stepStart, Locus from, Locus to,
                                        double* sampleSums) {
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    const int stride = table->stride;
    for (Locus p = from; p < to; ++p) {
        if (*refAt(p) == 'N') continue;
        // Inside a match block, read and reference advance together: with qstart = 5 and rstart =
        // 100, position 103 is read base 8.
        const int o = blk.qstart + (int)(p - blk.rstart);
        const int code = baseCode(bases[o]);
        if (code < 4) {
            int q = quals[o];
            // The cap comes before the minimum test, so a poorly mapped read can lose all its
            // bases: a base of quality 30 in a read with mapq 10 counts as 10 and falls below a
            // minimum of 17.
            if (table->cap_base_qual && r->mapq < q) q = r->mapq;
            if (q >= table->min_base_qual) addRow(sampleSums + (size_t)(p - stepStart) * stride, table->single(q, code), stride);
        }
        // Depth counts every aligned base, including N and low-quality ones that added nothing to
        // the sums. The deletion share tested in exec() is thus one of coverage, over all samples
        // together.
        siteCounts[p - stepStart].depth += 1;
    }
}

void Genotyper::Engine::accumulateReads(const std::list<Read*>& reads, Locus start, Locus end) {
    for (const Read* r : reads) {
        const int col = columnOf(r);
        if (col < 0) continue;
        Locus ws = start, we = end;
        // Narrows ws and we in place to the part of the read that may be used; the blocks below
        // are then cut to that window. An empty window means the read adds nothing to this step.
        clipToFragment(r, ws, we);
        if (ws >= we) continue;
        double* s = sums((size_t)col, 0);
        ReadBlock blk;
        r->initBlocks(blk, ws, we, BLOCK_MATCH | BLOCK_DEL);
        while (r->nextBlock(blk)) {
            if (blk.kind == BLOCK_DEL) {
                // A deletion adds no likelihood for any base. It is counted so that exec() can
                // skip SNP calling where deletions are frequent.
                for (Locus p = blk.rstart; p < blk.rend; ++p)
                    if (*refAt(p) != 'N') siteCounts[p - start].deletions += 1;
            } else {
                addAlignedBases(r, blk, start, blk.rstart, blk.rend, s);
            }
        }
    }
}

void Genotyper::Engine::accumulateMatePairs(const std::list<Read*>& pairs, Locus start, Locus end) {
    // Per position of the two mates' common stretch: the read offset of an aligned base, -1 for a deletion, -2
    // for nothing.
    std::vector<int> off[2];
    const int stride = table->stride;
    // The list is flat: mates stand next to each other, two entries per fragment. Both are read
    // from it before any test, so that a skipped pair does not shift the pairing of the rest.
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* m[2];
        m[0] = *it++;
        if (it == pairs.end()) break;
        m[1] = *it++;
        const int col = columnOf(m[0]);
        if (col < 0) continue;
        double* s = sums((size_t)col, 0);
        Locus ws[2], we[2];
        for (int k = 0; k < 2; ++k) {
            ws[k] = start;
            we[k] = end;
            clipToFragment(m[k], ws[k], we[k]);
        }
        // The stretch covers the windows of both mates, not just their overlap, because the parts
        // read by one mate are counted here too.
        const Locus lo = std::min(ws[0], ws[1]), hi = std::max(we[0], we[1]);
        if (lo >= hi) continue;
        for (int k = 0; k < 2; ++k) {
            // Everything starts as "nothing" (-2). A mate with an empty window keeps that value
            // throughout, and the other one is then counted like a single read.
            off[k].assign(hi - lo, -2);
            if (ws[k] >= we[k]) continue;
            ReadBlock blk;
            m[k]->initBlocks(blk, ws[k], we[k], BLOCK_MATCH | BLOCK_DEL);
            while (m[k]->nextBlock(blk))
                for (Locus p = blk.rstart; p < blk.rend; ++p)
                    off[k][p - lo] = blk.kind == BLOCK_DEL ? -1 : blk.qstart + (int)(p - blk.rstart);
        }
        const char* b[2] = {m[0]->getBases(), m[1]->getBases()};
        const uint8_t* qv[2] = {m[0]->getQuals(), m[1]->getQuals()};
        for (Locus p = lo; p < hi; ++p) {
            if (*refAt(p) == 'N') continue;
            const int o0 = off[0][p - lo], o1 = off[1][p - lo];
            SiteCounts& c = siteCounts[p - start];
            double* dst = s + (size_t)(p - start) * stride;
            if (o0 == -1) c.deletions += 1;
            if (o1 == -1) c.deletions += 1;
            int code[2] = {4, 4}, q[2] = {0, 0};
            const int o[2] = {o0, o1};
            for (int k = 0; k < 2; ++k) {
                if (o[k] < 0) continue;
                code[k] = baseCode(b[k][o[k]]);
                q[k] = qv[k][o[k]];
                if (table->cap_base_qual && m[k]->mapq < q[k]) q[k] = m[k]->mapq;
            }
            if (o0 >= 0 && o1 >= 0) {
                // Both mates read this base of one fragment: one joint observation.
                if (code[0] < 4 && code[1] < 4) {
                    // A base below the minimum is passed as quality 0, for which the table holds a
                    // factor of 1. Its partner then counts as if it stood alone; for qualities 30
                    // and 12 with a minimum of 17 the row is that of (30, 0).
                    int q0 = q[0] < table->min_base_qual ? 0 : q[0];
                    int q1 = q[1] < table->min_base_qual ? 0 : q[1];
                    addRow(dst, table->pair(q0, q1, code[0], code[1]), stride);
                } else {
                    // The table has no row for a pair with an N, so the mate that did read a base
                    // is added alone, under the usual quality limit.
                    for (int k = 0; k < 2; ++k)
                        if (code[k] < 4 && q[k] >= table->min_base_qual) addRow(dst, table->single(q[k], code[k]), stride);
                }
                // Depth and deletions count reads, not fragments, which keeps the deletion share
                // comparable with the single-read path.
                c.depth += 2;
            } else {
                for (int k = 0; k < 2; ++k) {
                    if (o[k] < 0) continue;
                    if (code[k] < 4 && q[k] >= table->min_base_qual) addRow(dst, table->single(q[k], code[k]), stride);
                    c.depth += 1;
                }
            }
        }
    }
}

// Sends a finished site on with a reference window that depends on the position and not on the
// step. Position 12345 belongs to block 12000 and gets 12000 to 13000, or 11800 to 13200 when
// indels are called.
void Genotyper::Engine::annotateSite(Locus pos, const Allele& ref, const std::vector<Allele>& siteAlts,
                                     const std::vector<GenotypeLikelihoods>& siteGls, const std::list<Read*>* pileup,
                                     double qual, const std::vector<ReadClip>* reads, const double* readLikelihoods) {
    const bool doIndel = param->var_type & 2;
    const Locus block = pos - pos % kAnnotationBlock;
    const Locus start = doIndel ? (block < kIndelPad ? 0 : block - kIndelPad) : block;
    Locus end = block + kAnnotationBlock + (doIndel ? kIndelPad : 0);
    // The window ends with the contig, but reaches at least one base past pos.
    if (ctx->contig && end > ctx->contig->length) end = std::max<Locus>(ctx->contig->length, pos + 1);
    const char* contig = ctx->shard.contig;
    // The step's own window is the wanted one, so no second fetch is needed. Otherwise the block's
    // bases are kept between calls, and the sites of one block share one fetch.
    if (start == refStart && end == refEnd) {
        annotate(pos, ref, siteAlts, siteGls, pileup, qual, reads, readLikelihoods);
        return;
    }
    if (blockContig != contig || blockStart != start || blockBases.empty()) {
        blockBases.resize(end - start);
        const int n = ctx->reference->fetch(contig, start, end, blockBases.data());
        if (n < 1) {
            // Left empty, the cache cannot be taken for valid by the next site, since emptiness
            // forces a new fetch. This site falls back to the step's window.
            blockBases.clear();
            annotate(pos, ref, siteAlts, siteGls, pileup, qual, reads, readLikelihoods);
            return;
        }
        blockBases.resize((size_t)n);
        blockContig = contig;
        blockStart = start;
    }
    annotateVariant(contig, pos, ref, siteAlts, siteGls, qual, pileup, reads, readLikelihoods, blockStart,
                    blockStart + (Locus)blockBases.size(), &blockBases, knownSites, nullptr);
}

void Genotyper::Engine::writeBare(Locus h, const Allele& ref, const std::vector<Allele>& siteAlts,
                                  const std::list<Read*>& reads) {
    // Clearing the likelihoods marks every sample as having no data; otherwise the values of the
    // site handled before would go out with this one. The quality is NAN because none was
    // computed.
    for (GenotypeLikelihoods& g : gls) g.log10Likelihoods.clear();
    annotateSite(h, ref, siteAlts, gls, &reads, NAN, nullptr, nullptr);
}

// Handles one step [first, second). The order matters: given alleles may change the range, the
// buffers are sized for that range, the reference is fetched, indel discovery borrows the counts,
// and only then are the SNP sums filled. A last walk over the positions writes the sites in
// ascending order.
void Genotyper::Engine::exec(Locus first, Locus second) {
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tDb = getTimer("fetch_db");
    static TimerStats* tFetch = getTimer("fetch");
    static TimerStats* tIndel = getTimer("calc_indel");
    static TimerStats* tOverlap = getTimer("find_overlaps");
    static TimerStats* tSnp = getTimer("calc_snp");
    static TimerStats* tVariant = getTimer("variant");
    // Reads that end before the next step are no longer needed: the read cache may drop them.
    Algo::Engine::start = second;
    const bool doSnp = param->var_type & 1, doIndel = param->var_type & 2;
    Locus start = first, stop = second;
    if (given) {
        // Moves start and stop to the span of the given sites, so the fetches below cover just
        // that span. It returns false when the step holds no usable site.
        if (!loadGivenAlleles(start, stop)) return;
    } else {
        indels.clear();
    }
    if (start >= stop) return;
    resetWindow(stop - start);
    {
        ScopedTimer scope(tRef);
        // Locus is unsigned: start = 50 minus 200 would wrap to a huge position, hence the test.
        refStart = doIndel ? (start < kIndelPad ? 0 : start - kIndelPad) : start;
        Locus wend = doIndel ? stop + kIndelPad : stop;
        if (ctx->contig && wend > ctx->contig->length) wend = std::max<Locus>(ctx->contig->length, stop);
        refBases.resize(wend - refStart);
        int n = ctx->reference->fetch(ctx->shard.contig, refStart, wend, refBases.data());
        if (n < 1) {
            refBases.clear();
            refEnd = refStart;
            return;
        }
        refBases.resize((size_t)n);
        refEnd = refStart + (Locus)n;
        // The fetch may deliver fewer bases than asked for. Cutting stop to what arrived keeps
        // refAt() inside the window for each position of the walk below.
        stop = std::min(stop, refEnd);
        if (start >= stop) return;
    }
    knownSites.clear();
    if (dbsnp) {
        ScopedTimer scope(tDb);
        dbsnp->load(start, stop);
        dbsnp->getEvents(start, stop, knownSites);
    }
    std::list<Read*> reads;
    {
        ScopedTimer scope(tFetch);
        if (ctx->reads) ctx->reads->getReads(start, stop, param->read_flag_mask, reads);
        // Reads without a column are dropped once here, so they influence neither the emptiness
        // test below nor the pairing of mates.
        for (auto it = reads.begin(); it != reads.end();) it = columnOf(*it) < 0 ? reads.erase(it) : std::next(it);
    }
    // Without reads only emit mode 2 has something to write, namely bare records.
    if (reads.empty() && emitMode != 2) return;
    if (doIndel && !given) {
        ScopedTimer scope(tIndel);
        // Has to run before the SNP accumulation: it uses siteCounts for its own totals and clears
        // them when it is done.
        findIndelCandidates(reads, start, stop);
    }
    if (doSnp && (!given || !givenSnps.empty())) {
        if (param->ploidy == 2) {
            // Two mates over one position are a single molecule and not two independent
            // observations. Diploid runs therefore take overlapping pairs out of the reads and add
            // them by the pair rows. For other ploidies the table has no such rows, and each read
            // is added by itself.
            std::list<Read*> singles = reads, pairs;
            {
                ScopedTimer scope(tOverlap);
                extractMatePairs(singles, pairs);
            }
            ScopedTimer scope(tSnp);
            accumulateReads(singles, start, stop);
            accumulateMatePairs(pairs, start, stop);
        } else {
            ScopedTimer scope(tSnp);
            accumulateReads(reads, start, stop);
        }
    }
    ScopedTimer scope(tVariant);
    for (Locus h = start; h < stop; ++h) {
        const char* r = refAt(h);
        // A given record without an alternate has nothing to genotype: it is written bare in mode
        // 2, skipped otherwise, and in both cases the position is finished.
        if (given && givenRefOnly.count(h)) {
            if (emitMode == 2) writeBare(h, Allele(r, 1, 1), {}, reads);
            continue;
        }
        const SiteCounts& c = siteCounts[h - start];
        if (doSnp && baseCode(*r) < 4) {
            // Passes with at least one base and at most 5 percent deletions: 19 bases and 1
            // deletion give 0.05 * 20 = 1 and pass, 18 and 1 give 0.95 and fail. In mode 2 a
            // discovered site is called regardless of the rule.
            const bool depthRule = c.depth >= 1 && 0.05 * (c.depth + c.deletions) >= c.deletions;
            if (given) {
                auto g = givenSnps.find(h);
                if (g != givenSnps.end()) {
                    if (depthRule) {
                        callSnp(h, start, stop, reads);
                    } else if (emitMode == 2) {
                        std::vector<Allele> a;
                        for (const Candidate& k : g->second) a.push_back(k.alt);
                        writeBare(h, Allele(r, 1, 1), a, reads);
                    }
                }
            } else if (emitMode == 2 || depthRule) {
                callSnp(h, start, stop, reads);
            }
        }
        // Comes after the SNP call of the same position, so the SNP record goes out first. The key
        // is the candidate's anchor, not the first changed base.
        if (doIndel && indels.count(h)) callIndel(h, start, stop, reads);
    }
}

// Works in two passes over the samples. The first finds each sample's best genotype among all four
// bases and collects the alleles in it. The second picks the genotypes made of the collected
// alleles out of the same sums, in the order the output needs. Samples without data keep an empty
// likelihood vector.
void Genotyper::Engine::callSnp(Locus h, Locus start, Locus end, const std::list<Read*>& reads) {
    const char* r = refAt(h);
    const int d = baseCode(*r);
    const size_t ns = samples->size();
    const int ploidy = param->ploidy;
    const int ng = table->genotypes();
    alts.clear();
    std::vector<double> norm(ns, 0.0);
    std::vector<char> hasData(ns, 0);
    bool any = false;
    int siteCodes[4];
    int nSite = 1;
    // Slot 0 is the reference, the later slots are the alternates in order of first appearance.
    // addAlt() refuses the reference and repeats, so four slots are enough.
    siteCodes[0] = d;
    auto addAlt = [&](int code) {
        if (code == d) return;
        for (int i = 1; i < nSite; ++i)
            if (siteCodes[i] == code) return;
        siteCodes[nSite++] = code;
    };
    if (given) {
        auto g = givenSnps.find(h);
        if (g != givenSnps.end())
            for (const Candidate& k : g->second) addAlt(baseCode(k.alt.bases[0]));
    }
    for (size_t s = 0; s < ns; ++s) {
        const double* S = sums(s, h - start);
        for (int k = 0; k < ng; ++k)
            if (S[k] != 0) {
                hasData[s] = 1;
                break;
            }
        if (!hasData[s]) continue;
        any = true;
        // With given alleles the list is fixed and norm stays 0; the second pass scales by the
        // best of the listed genotypes instead.
        if (given) continue;
        if (ploidy == 2) {
            // Starts at the homozygous reference genotype, index 5 for G (code 2). Since only a
            // strictly greater sum replaces it, a tie with the reference adds no alternate.
            int best = d * (d + 1) / 2 + d;
            for (int k = 0; k < 10; ++k)
                if (S[k] > S[best]) best = k;
            // Undoes index = hi * (hi + 1) / 2 + lo. For best = 7 the loop stops at hi = 3,
            // because 6 <= 7 < 10, and lo = 7 - 6 = 1: genotype C/T.
            int hi = 0;
            while ((hi + 1) * (hi + 2) / 2 <= best) ++hi;
            int lo = best - hi * (hi + 1) / 2;
            addAlt(lo);
            addAlt(hi);
            norm[s] = S[best];
        } else if (ploidy == 1) {
            // With one copy the genotype index is the base code itself, so the search starts at
            // the reference base.
            int best = d;
            for (int k = 0; k < 4; ++k)
                if (S[k] > S[best]) best = k;
            addAlt(best);
            norm[s] = S[best];
        } else {
            int best = 0;
            for (int k = 1; k < ng; ++k)
                if (S[k] > S[best]) best = k;
            // There is no closed formula here for a general ploidy, so the genotype is reached by
            // stepping the iterator best times from the first one.
            scratch.first(ploidy);
            for (int k = 0; k < best; ++k) scratch.next();
            for (int a = 0; a < 4; ++a)
                if (scratch.counts[(size_t)a] > 0) addAlt(a);
            norm[s] = S[best];
        }
    }
    for (int i = 1; i < nSite; ++i) alts.emplace_back(codeAllele(siteCodes[i]), 1);
    const Allele ref(r, 1, 1);
    if (!any) {
        if (emitMode == 2) writeBare(h, ref, alts, reads);
        return;
    }
    if (alts.empty()) {
        if (emitMode == 0) return;
        // The modes that also write sites without a variant still need one alternate for the
        // computation below. A serves as that, or C where the reference is A.
        int placeholder = d == 0 ? 1 : 0;
        siteCodes[nSite++] = placeholder;
        alts.emplace_back(codeAllele(placeholder), 1);
    }
    for (size_t s = 0; s < ns; ++s) {
        std::vector<double>& v = gls[s].log10Likelihoods;
        v.clear();
        if (!hasData[s]) continue;
        const double* S = sums(s, h - start);
        if (ploidy == 2) {
            for (int i = 0; i < nSite; ++i)
                for (int j = 0; j <= i; ++j) {
                    // The table orders alleles by base code, the site by its own slots, so each
                    // pair is sorted before the lookup. With reference T (3) and alternate A (0)
                    // the three genotypes come from the columns 9, 6 and 0.
                    int x = std::min(siteCodes[i], siteCodes[j]), y = std::max(siteCodes[i], siteCodes[j]);
                    v.push_back(S[y * (y + 1) / 2 + x] - norm[s]);
                }
        } else if (ploidy == 1) {
            for (int i = 0; i < nSite; ++i) v.push_back(S[siteCodes[i]] - norm[s]);
        } else {
            GenotypeIndex site(nSite);
            site.first(ploidy);
            do {
                // All four counts are cleared first, since a base that is not an allele of this
                // site must stay at zero copies. recalc() then gives the column of the table for
                // the site's genotype.
                for (int a = 0; a < 4; ++a) scratch.set((size_t)a, 0);
                for (int i = 0; i < nSite; ++i) scratch.set((size_t)siteCodes[i], site.counts[(size_t)i]);
                scratch.recalc();
                v.push_back(S[scratch.index] - norm[s]);
            } while (site.next());
        }
        double m = 0;
        // In discovery the best genotype is made of collected alleles, so subtracting norm has
        // already put it at 0. With given alleles the overall best may contain an unlisted base,
        // so the maximum is taken over the listed ones.
        if (given) m = *std::max_element(v.begin(), v.end());
        for (double& x : v) x = roundTenth(x - m);
    }
    double qual = NAN;
    // A result of 0 means that the site is not to be written under the current mode and confidence
    // limits.
    if (computeAlleleCounts(ref, alts, gls, qual, emitMode, callConf, emitConf, genotypeModel, true) != 0)
        annotateSite(h, ref, alts, gls, &reads, qual, nullptr, nullptr);
}

// ---- indels -------------------------------------------------------------------------------------------------

namespace {

// Borrows its texts from the reference window and from the reads, so a key is good only while both
// stay in place. An insertion has an empty ref and a deletion an empty alt; by the byte order,
// insertions come first.
struct AlleleKey {
    const char* ref;
    int refLen;
    const char* alt;
    int altLen;
    bool operator<(const AlleleKey& o) const {
        int c = compareBases(ref, refLen, o.ref, o.refLen);
        if (c != 0) return c < 0;
        return compareBases(alt, altLen, o.alt, o.altLen) < 0;
    }
};

}  // namespace

// Collects insertions and deletions that enough reads support. Each sample is passed over twice:
// first for coverage and event counts per anchor, then to add alleles where the share of events is
// high enough. The alleles of all samples meet in found, so support adds up across samples.
void Genotyper::Engine::findIndelCandidates(const std::list<Read*>& reads, Locus a, Locus b) {
    indels.clear();
    const size_t n = b - a;
    std::vector<SiteCounts> local(n, SiteCounts{0, 0});  // per sample: coverage, indel events
    std::map<uint32_t, std::map<AlleleKey, int>> found;
    const size_t ns = samples->size();
    std::vector<std::vector<const Read*>> bySample(ns);
    for (const Read* r : reads) {
        int col = columnOf(r);
        if (col >= 0 && r->mapq >= param->min_base_qual) bySample[(size_t)col].push_back(r);
    }
    // The blocks of a read that anchor an event inside the step: those starting after a, at most at b and not
    // at the start of the read's window.
    auto forEachEvent = [&](const Read* r, Locus ws, Locus we, auto&& fn) {
        ReadBlock blk;
        r->initBlocks(blk, ws, we, BLOCK_INS | BLOCK_DEL);
        while (r->nextBlock(blk)) {
            // These limits put the anchor, one base before the event, into [a, b). An event on the
            // border of two steps is thus taken by exactly one of them.
            if (blk.rstart <= a || blk.rstart > b || blk.rstart == ws) continue;
            fn(blk);
        }
    };
    for (size_t s = 0; s < ns; ++s) {
        for (const Read* r : bySample[s]) {
            // The window is open to the right, so that an event which starts in the step but runs
            // past its end is seen at full length. Coverage is still counted up to b alone.
            Locus ws = a, we = UINT32_MAX;
            clipToFragment(r, ws, we);
            if (ws >= we) continue;
            for (Locus p = ws; p < std::min(we, b); ++p) local[p - a].depth += 1;
            forEachEvent(r, ws, we, [&](const ReadBlock& blk) { local[blk.rstart - 1 - a].deletions += 1; });
        }
        for (const Read* r : bySample[s]) {
            Locus ws = a, we = UINT32_MAX;
            clipToFragment(r, ws, we);
            if (ws >= we) continue;
            forEachEvent(r, ws, we, [&](const ReadBlock& blk) {
                const uint32_t anchor = blk.rstart - 1;
                // The totals over all samples grow even if the share test below rejects the event
                // in this sample. depth holds insertions here and deletions holds deletions.
                SiteCounts& total = siteCounts[anchor - a];
                if (blk.kind == BLOCK_INS)
                    total.depth += 1;
                else
                    total.deletions += 1;
                const SiteCounts& l = local[anchor - a];
                // At least a quarter of the sample's reads must show an event at this anchor: 3 of
                // 12 is enough, 2 of 9 is not.
                if (l.deletions < 0.25 * l.depth) return;
                auto& alleles = found[anchor];
                if (blk.kind == BLOCK_DEL) {
                    const int len = (int)(blk.rend - blk.rstart + blk.cutEnd);
                    // The key points into the reference window, so the deleted bases have to lie
                    // in it completely.
                    if (anchor + 1 + (Locus)len > refEnd) return;
                    alleles[AlleleKey{refAt(anchor + 1), len, "", 0}] += 1;
                    return;
                }
                if (blk.prevKind == BLOCK_DEL) return;
                const char* ins = r->getBases() + blk.qstart;
                const int len = blk.qend - blk.qstart;
                const bool cut = blk.nextKind == 0 || blk.nextKind == BLOCK_INS || blk.nextKind == BLOCK_SOFTCLIP ||
                                 blk.rstart >= we;
                // Number of reads to credit to this insertion at the end. It becomes 0 when the
                // read was credited to an existing longer allele, and grows when it takes over a
                // shorter one.
                int support = 1;
                if (cut) {
                    // The read ends inside the insertion: it supports a longer allele it agrees with.
                    for (auto it = alleles.begin(); it != alleles.end(); ++it) {
                        const AlleleKey& k = it->first;
                        if (k.refLen != 0) continue;
                        // The cut read saw only the start of the insertion. With "ACGT" already
                        // present, a cut "AC" adds one read to it and creates nothing new.
                        if (k.altLen >= len && memcmp(k.alt, ins, (size_t)len) == 0) {
                            it->second += 1;
                            support = 0;
                            break;
                        }
                        // The reverse case: "AC" with 2 reads is present and the cut read shows
                        // "ACG". The short allele is removed and "ACG" is stored with 1 + 2 = 3.
                        // The loop must end after erase(), which invalidates the iterator.
                        if (k.altLen < len && memcmp(k.alt, ins, (size_t)k.altLen) == 0) {
                            support += it->second;
                            alleles.erase(it);
                            break;
                        }
                    }
                }
                if (support >= 1) alleles[AlleleKey{refAt(anchor + 1), 0, ins, len}] += support;
            });
        }
        // The share test is per sample, so the next one has to start from zero.
        std::fill(local.begin(), local.end(), SiteCounts{0, 0});
    }
    for (auto& [anchor, alleles] : found) {
        const SiteCounts& c = siteCounts[anchor - a];
        // At least five insertions or five deletions must share the anchor, over all samples. Each
        // allele must then reach five reads by itself below.
        if (c.depth <= 4 && c.deletions <= 4) continue;
        // Written as additions, because anchor - 80 would wrap near the start of the contig. The
        // rule keeps 80 reference bases on both sides of the event.
        if (anchor < 80 || anchor + 80 >= refEnd) continue;
        for (auto& [k, support] : alleles) {
            if (support <= 4 || !allACGT(k.ref, k.refLen) || !allACGT(k.alt, k.altLen)) continue;
            // The INT_MIN flag marks a discovered candidate: its texts start one base after the
            // anchor. Given candidates carry flag 0, and theirs start at the anchor itself.
            // callIndel() needs the flag to place the change.
            indels[anchor].push_back(Candidate{Allele(k.ref, k.refLen), Allele(k.alt, k.altLen, (uint32_t)INT_MIN)});
        }
    }
    // The counts served as scratch here; the SNP accumulation that follows expects zeros.
    memset(siteCounts, 0, n * sizeof(SiteCounts));
}

// Genotypes the candidates anchored at p. Each becomes a haplotype spanning the reference window,
// the pair HMM scores every covering read against all of them, and the read scores are combined
// into genotype likelihoods per sample. The surviving alleles are then cut down to VCF form.
void Genotyper::Engine::callIndel(Locus p, Locus start, Locus end, const std::list<Read*>& reads) {
    static TimerStats* tHmm = getTimer("pairhmm");
    auto found = indels.find(p);
    if (found == indels.end() || found->second.empty()) return;
    const std::vector<Candidate>& cands = found->second;
    const Locus W0 = refStart, W1 = refEnd;
    int L = 0;
    for (const Candidate& c : cands) {
        const bool disc = c.alt.flags == (uint32_t)INT_MIN;
        if ((uint64_t)p + c.ref.length + (disc ? 1 : 0) > W1) return;
        int diff = c.alt.length - c.ref.length;
        // L keeps its sign: it is the length change of largest size among the candidates, negative
        // for a deletion. On equal size the earlier one stays.
        if (std::abs(diff) > std::abs(L)) L = diff;
    }
    // One haplotype of the whole reference window per candidate.
    struct Hap {
        size_t offset;
        int length;
        int diff;
    };
    std::vector<Hap> list;
    size_t total = 0;
    for (const Candidate& c : cands) total += (W1 - W0) + (size_t)std::max(0, c.alt.length - c.ref.length);
    // The full size is reserved at once, because the haplotypes are addressed inside this buffer
    // and a later growth would move them. Deletions use less than their share.
    hapBases.resize(total + (W1 - W0));
    // The reference window itself first.
    memcpy(hapBases.data(), refBases.data(), W1 - W0);
    size_t at = W1 - W0;
    for (const Candidate& c : cands) {
        // The change starts at the anchor for given alleles and one base later for discovered
        // ones. Example: window 1000 to 1400, p = 1200, 3 bases deleted: 201 bases are copied up
        // to 1201, none inserted, and 196 from 1204 on, which makes 397.
        const Locus s = p + (c.alt.flags == (uint32_t)INT_MIN ? 1 : 0);
        char* h = hapBases.data() + at;
        size_t k = 0;
        memcpy(h + k, refBases.data(), s - W0);
        k += s - W0;
        memcpy(h + k, c.alt.bases, (size_t)c.alt.length);
        k += (size_t)c.alt.length;
        const Locus rest = s + (Locus)c.ref.length;
        memcpy(h + k, refBases.data() + (rest - W0), W1 - rest);
        k += W1 - rest;
        list.push_back(Hap{at, (int)k, c.alt.length - c.ref.length});
        at += k;
    }
    // Discovered haplotypes are put in byte order, so the order of the alternates does not depend
    // on the order of the reads. Given ones keep the order of their record. Only the Hap entries
    // move, not the bases.
    if (!given)
        std::stable_sort(list.begin(), list.end(), [&](const Hap& x, const Hap& y) {
            return compareBases(hapBases.data() + x.offset, x.length, hapBases.data() + y.offset, y.length) < 0;
        });
    // Column 0 of the matrix is the reference, column k the haplotype list[k - 1].
    const int K = (int)list.size() + 1;

    siteReads.clear();
    matrix.clear();
    const Locus w0 = std::max(W0, p < 200 ? 0 : p - 200);
    const Locus w1 = std::min<Locus>(W1, p + 201);
    const int absL = std::abs(L);
    std::vector<Allele> cut((size_t)K);
    std::vector<int> rowSample;
    for (Read* r : reads) {
        // Ends the loop instead of skipping the read, which requires the reads to be sorted by
        // start position.
        if (r->pos > p) break;
        if (r->end <= p || r->mapq < param->min_base_qual) continue;
        const int col = columnOf(r);
        if (col < 0) continue;
        Locus ws = 0, we = UINT32_MAX;
        clipToFragment(r, ws, we);
        if (p < ws || p >= we) continue;
        ReadClip clip;
        if (!r->getClip(ws, we, clip)) {
            clip.read = r;
            clip.sloc = clip.apos = ws;
            clip.eloc = clip.aend = we;
        }
        siteReads.push_back(clip);
        rowSample.push_back(col);
        const size_t row = siteReads.size() - 1;
        // siteReads, rowSample and matrix grow together, one row per read. If no quality clip is
        // found below, the row stays all zero, which favours no haplotype, while the read remains
        // listed for the annotations.
        matrix.resize(siteReads.size() * (size_t)K, 0.0);
        ReadClip q;
        if (!r->getQualClip(q, w0 + 4, w1 - 3, p, L, 20)) continue;
        const Locus cs = std::max<Locus>(w0, q.sloc < 3 ? 0 : q.sloc - 3);
        const Locus e = std::min<Locus>(w1, q.eloc + 3);
        const int rl = q.eoff - q.soff;
        // The haplotype stretch is kept a little longer than the read, so that an insertion in the read still
        // finds room on it.
        const int64_t stretchEnd = (int64_t)e < (int64_t)cs + rl + 2 ? (int64_t)cs + rl + 2 : (int64_t)e;
        // A haplotype with a deletion is up to absL bases shorter than the window. Ending the
        // stretch that much earlier lets one length fit all haplotypes.
        const int64_t length = std::min<int64_t>(stretchEnd, (int64_t)w1 - absL - 1) - cs - 1;
        if (length <= 0) return;
        // All haplotypes share the bases before the change, so the same offset cs - W0 starts each
        // stretch at the same reference position when cs lies before it.
        cut[0] = Allele(hapBases.data() + (cs - W0), (int)length, 1);
        for (int k = 1; k < K; ++k) cut[(size_t)k] = Allele(hapBases.data() + list[(size_t)k - 1].offset + (cs - W0), (int)length);
        std::vector<ReadClip> one(1, q);
        ScopedTimer scope(tHmm);
        calcLikelihoodChunk(hmm, one, cut, matrix.data() + row * (size_t)K, 0, 1, 0);
    }

    const size_t ns = samples->size();
    const int ploidy = param->ploidy;
    const double logPloidy = std::log10((double)ploidy);
    bool any = false;
    GenotypeIndex g(K);
    for (size_t s = 0; s < ns; ++s) {
        std::vector<double>& v = gls[s].log10Likelihoods;
        v.clear();
        bool used = false;
        for (size_t i = 0; i < siteReads.size(); ++i) {
            if ((size_t)rowSample[i] != s) continue;
            const double* R = matrix.data() + i * (size_t)K;
            // A NaN in the reference column marks a read without a usable score. A sample with no
            // other reads keeps an empty vector, meaning no data.
            if (std::isnan(R[0])) continue;
            if (!used) {
                v.assign(GenotypeIndex::genotypeCount(ploidy, K), 0.0);
                used = true;
            }
            size_t idx = 0;
            if (ploidy == 2) {
                // The loops run in the same genotype order as the SNP path. Each term is log10 of
                // the mean of the two haplotype probabilities: with both at -1 it is -0.699 -
                // 0.301 = -1.
                for (int x = 0; x < K; ++x)
                    for (int y = 0; y <= x; ++y) v[idx++] += approxSumLog10(R[y], R[x]) - logPloidy;
            } else if (ploidy == 1) {
                for (int x = 0; x < K; ++x) v[idx++] += R[x];
            } else {
                g.first(ploidy);
                do {
                    double sum = -INFINITY;
                    // Weights each haplotype by its copies before the division by the ploidy; for
                    // two reference copies and one alternate in a triploid the sum is 2 * P(ref) +
                    // P(alt).
                    for (int x = 0; x < K; ++x)
                        if (g.counts[(size_t)x] > 0)
                            sum = approxSumLog10(sum, std::log10((double)g.counts[(size_t)x]) + R[x]);
                    v[idx++] += sum - logPloidy;
                } while (g.next());
            }
        }
        if (!used) continue;
        any = true;
        // The best genotype becomes 0 and the rest negative: -10.00 and -12.34 turn into 0 and
        // -2.3.
        const double m = *std::max_element(v.begin(), v.end());
        for (double& x : v) x = roundTenth(x - m);
    }

    // Alternates: the haplotypes over the whole window.
    alts.clear();
    for (const Hap& h : list) alts.emplace_back(hapBases.data() + h.offset, h.length);
    const Allele window(hapBases.data(), (int)(W1 - W0), 1);
    double qual = NAN;
    int kept = 0;
    if (any) {
        // Alternates that did not survive are seen below by a length of 0. They keep their slots,
        // so alts[i] still belongs to list[i].
        kept = computeAlleleCounts(window, alts, gls, qual, emitMode, callConf, emitConf, genotypeModel, false);
        if (kept == 0) return;
    } else if (!(given && emitMode == 2 && !givenSnps.count(p))) {
        return;
    }
    // VCF form anchored at p: the longest kept deletion sets the reference length.
    int X = 0;
    // X is the most negative length change among the kept alternates, or 0 without a deletion. For
    // a deletion of 3 and an insertion of 2, X = -3: the reference gets 4 bases, the deletion 1
    // and the insertion 6.
    for (size_t i = 0; i < alts.size(); ++i)
        if (kept < 0 || !any || alts[i].length != 0) X = std::min(X, list[i].diff);
    std::vector<Allele> out(alts.size());
    for (size_t i = 0; i < alts.size(); ++i) {
        // A dropped alternate stays in the list as an empty Allele, so that the allele numbers in
        // the likelihoods remain correct.
        if (any && alts[i].length == 0) continue;
        out[i] = Allele(hapBases.data() + list[i].offset + (p - W0), list[i].diff - X + 1);
    }
    const Allele ref(refAt(p), 1 - X, 1);
    annotateSite(p, ref, out, gls, nullptr, qual, &siteReads, matrix.data());
}

// ---- given alleles ------------------------------------------------------------------------------------------

bool Genotyper::Engine::loadGivenAlleles(Locus& start, Locus& end) {
    // Fills three maps by position: SNPs, indels and records without a usable alternate. They are
    // emptied first, because a step without records must not see those of the step before. The
    // range is then set to the span of the records found.
    indels.clear();
    givenSnps.clear();
    givenRefOnly.clear();
    std::vector<const VCFCache::Event*> events;
    given->load(start, end);
    given->getEvents(start, end, events);
    // The alleles' texts are copied, so that candidates stay valid whatever the cache does.
    size_t bytes = 0;
    // An upper bound for all copies of the step, computed first so that givenText does not grow
    // while alleles point into it. The candidates are good until the next call assigns it again.
    for (const VCFCache::Event* e : events) bytes += (size_t)e->columnLength(VCFCache::Event::REF) + e->columnLength(VCFCache::Event::ALT) + 2;
    givenText.assign(bytes, 0);
    char* at = givenText.data();
    Locus lo = UINT32_MAX, hi = 0;
    for (const VCFCache::Event* e : events) {
        // Records that merely reach into the step are left to the step that holds their start, so
        // each is used once.
        if (e->pos < (int32_t)start || e->pos >= (int32_t)end) continue;
        const char* filter = e->column(VCFCache::Event::FILTER);
        if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
        auto copy = [&](const char* s, int n) {
            char* d = at;
            // Upper case is needed because baseCode() and the comparison with reference bases know
            // no other.
            for (int i = 0; i < n; ++i) d[i] = (char)toupper((unsigned char)s[i]);
            at += n;
            return d;
        };
        auto symbolic = [](const char* s, int n) { return n >= 3 && s[0] == '<' && s[n - 1] == '>'; };
        const char* refText = e->column(VCFCache::Event::REF);
        int refLen = (int)strlen(refText);
        Allele ref(refText, refLen);
        if (symbolic(refText, refLen))
            ref = Allele(lookupSymbolicAllele(refText, refLen), 1);
        else
            ref = Allele(copy(refText, refLen), refLen);
        std::vector<Allele> list;
        const char* altText = e->column(VCFCache::Event::ALT);
        if (strcmp(altText, ".") != 0) {
            std::vector<std::string> items;
            splitList(altText, items);
            for (const std::string& a : items) {
                const int n = (int)a.size();
                // Alternates without explicit bases are dropped. If none is left, the record is
                // treated like one whose ALT is "." and goes to givenRefOnly.
                if (n == 0 || a == "*" || symbolic(a.data(), n)) continue;
                bool ok = true;
                for (char c : a)
                    if (!strchr("ACGTNacgtn", c)) ok = false;
                if (ok) list.emplace_back(copy(a.data(), n), n);
            }
        }
        // A symbolic reference holds no bases to compare: such records give no site.
        const bool refSymbolic = ref.length == 1 && (unsigned char)ref.bases[0] < 32;
        Locus pos = (Locus)e->pos;
        if (!refSymbolic && !list.empty()) {
            auto minLen = [&]() {
                int m = ref.length;
                for (const Allele& a : list) m = std::min(m, a.length);
                return m;
            };
            // Removes the shared end first, then the shared start, and leaves at least one base in
            // every allele. ACT to AGT at 100 loses the T, then the A, and becomes the SNP C to G
            // at 101. CAG to CG loses just the G and stays at 100 as CA to C.
            while (minLen() > 1) {
                char c = ref.bases[ref.length - 1];
                bool same = true;
                for (const Allele& a : list) same &= a.bases[a.length - 1] == c;
                if (!same) break;
                ref.length--;
                for (Allele& a : list) a.length--;
            }
            while (minLen() > 1) {
                char c = ref.bases[0];
                bool same = true;
                for (const Allele& a : list) same &= a.bases[0] == c;
                if (!same) break;
                ref.bases++, ref.length--;
                for (Allele& a : list) a.bases++, a.length--;
                ++pos;
            }
        }
        lo = std::min(lo, pos);
        hi = std::max(hi, pos + 1);
        // As used here, exactly 1 means a pure SNP record and bit 2 an indel. The 8 of a symbolic
        // reference fits none of the branches, so such a record is not stored.
        const int mask = refSymbolic ? 8 : ref.variantTypeMask(list);
        const bool anyAlt = !list.empty();
        if (anyAlt && mask == 1) {
            // The first record at a position wins; later ones of the same type are ignored. Types
            // that were not asked for are not stored either.
            if ((param->var_type & 1) && !givenSnps.count(pos)) {
                std::vector<Candidate> v;
                for (const Allele& a : list) {
                    if (baseCode(a.bases[0]) > 3) {
                        // No table genotype holds this base.
                        if (badGivenAlleles.fetch_add(1) == 0)
                            logger.warn("given SNP alleles other than A, C, G or T are skipped");
                        continue;
                    }
                    v.push_back(Candidate{ref, Allele(a.bases, a.length, 0)});
                }
                if (!v.empty()) givenSnps[pos] = std::move(v);
            }
        } else if (anyAlt && (mask & 2)) {
            if ((param->var_type & 2) && !indels.count(pos)) {
                std::vector<Candidate> v;
                for (const Allele& a : list) v.push_back(Candidate{ref, Allele(a.bases, a.length, 0)});
                indels[pos] = std::move(v);
            }
        } else if (!anyAlt && !refSymbolic) {
            if (!givenSnps.count(pos) && !indels.count(pos) && !givenRefOnly.count(pos))
                givenRefOnly[pos].push_back(Candidate{ref, Allele()});
        }
    }
    // With records at 1200 and 1450 in the step 1000 to 2000 the range becomes 1200 to 1451. If no
    // record passed the tests, lo is still above hi and the range stays as it was.
    if (lo < hi) {
        start = lo;
        end = hi;
    }
    return !(givenSnps.empty() && indels.empty() && givenRefOnly.empty());
}

TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper", "Genotyper");
