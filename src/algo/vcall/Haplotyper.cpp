// Haplotyper: options and construction checks, the base-likelihood table, the assembly histograms, the debug
// locations, init / close / merge of the algo and its registration.
#include "algo/vcall/Haplotyper.h"

#include <getopt.h>
#include <strings.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/Switches.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFCache.h"

namespace {

Logger logger("Haplotyper");

const Option kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", 1, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"indel_heterozygosity", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"max_alt_alleles", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", 1, 0, nullptr},
    {"assemble_qlen", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr},
    {"resample_read_len", 1, 0, nullptr},
    {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr},
    {"fg_min_indel_support", 1, 0, nullptr},
    {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr},
    {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr},
    {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr},
    {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"region_extension", 1, 0, nullptr},
    {"expect_dcov_MK", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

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

int decimal(const char* v) { return (int)strtol(v, nullptr, 10); }

// The debug-location texts: RegionSpec::parse cuts its text in place and keeps pointers into it.
std::list<std::string>& debugTexts() {
    static std::list<std::string> texts;
    return texts;
}

}  // namespace

std::vector<RegionSpec> Haplotyper::debugLocations;
int Haplotyper::debugFlags = 0;
std::mutex Haplotyper::debugMutex;
std::mutex Haplotyper::metricsMutex;

// ---- parameters ---------------------------------------------------------------------------------------------

FeatureGraphParams Haplotyper::Param::defaultFeatureGraphParams() {
    FeatureGraphParams p;
    p.minClipLength = 10;
    p.minMappingQuality = 20;
    p.minBaseQuality = 15;
    p.minDepth = 0;
    p.minIndelSupport = 2;
    p.minIndelRatio = 0.01;
    p.minSnpSupport = 2;
    p.minSnpRatio = 0.01;
    p.minScaffoldSupport = 0;
    p.maxHaplotypes = 128;
    p.realignHaplotypes = true;
    p.extendSoftClips = false;
    p.softClipScoreThreshold = -10;
    return p;
}

// ---- base-likelihood table ----------------------------------------------------------------------------------

Haplotyper::BaseLikelihoodTable::~BaseLikelihoodTable() { delete[] storage; }

void Haplotyper::BaseLikelihoodTable::init(int P) {
    delete[] storage;
    storage = nullptr;
    ploidy = P;
    const size_t n = (size_t)P + 1;
    storage = new double[257 * n + (P == 1 ? 768 : 0)];
    auto fill = [](double* row, int p, double e, double third) {
        row[0] = std::log10(1 - e);
        for (int j = 1; j < p; ++j) row[j] = std::log10(((p - j) * (1 - e) + j * e * third) / p);
        row[p] = std::log10(e * third);
    };
    for (int q = 0; q < 256; ++q) {
        double* row = storage + (size_t)q * n;
        fill(row, P, std::pow(10.0, -q / 10.0), 1.0 / 3);
        rows[q] = row;
    }
    double* fixed = storage + 256 * n;
    fill(fixed, P, std::pow(10.0, -4.5), 1.0);
    fixed[P] = -4.5;
    indel = fixed;
    if (P >= 2) {
        for (int q = 0; q < 256; ++q) activity[q] = rows[q];
        return;
    }
    double* diploid = storage + 257 * n;
    for (int q = 0; q < 256; ++q) {
        double* row = diploid + (size_t)q * 3;
        fill(row, 2, std::pow(10.0, -q / 10.0), 1.0 / 3);
        activity[q] = row;
    }
}

// ---- assembly histograms ------------------------------------------------------------------------------------

Haplotyper::AssemblyMetrics::AssemblyMetrics() { reset(); }

void Haplotyper::AssemblyMetrics::reset() {
    hist_org_hcnt.assign(129, 0);
    hist_unmatched_read_ratio.assign(101, 0);
    hist_hcnt.assign(129, 0);
    hist_poor_read_ratio.assign(101, 0);
}

void Haplotyper::AssemblyMetrics::add(const AssemblyMetrics& o) {
    auto sum = [](std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    };
    sum(hist_org_hcnt, o.hist_org_hcnt);
    sum(hist_unmatched_read_ratio, o.hist_unmatched_read_ratio);
    sum(hist_hcnt, o.hist_hcnt);
    sum(hist_poor_read_ratio, o.hist_poor_read_ratio);
}

void Haplotyper::printMetrics(FILE* out, const AssemblyMetrics& m) {
    auto bins = [out](const std::vector<uint64_t>& v) {
        long total = 0;
        for (uint64_t x : v) {
            fprintf(out, "%ld\t", (long)x);
            total += (long)x;
        }
        return total;
    };
    fprintf(out, "hist_org_hcnt : \n");
    long t = bins(m.hist_org_hcnt);
    fprintf(out, "\ntot_cnt=%ld\nhist_unmatched_read_ratio : \n", t);
    t = bins(m.hist_unmatched_read_ratio);
    fprintf(out, "\ntot_cnt=%ld\n", t);
    fprintf(out, "hist_hcnt : \n");
    t = bins(m.hist_hcnt);
    fprintf(out, "\ntot_cnt=%ld\nhist_poor_read_ratio : \n", t);
    t = bins(m.hist_poor_read_ratio);
    fprintf(out, "\ntot_cnt=%ld\n", t);
}

// ---- option helpers -----------------------------------------------------------------------------------------

int Haplotyper::automaticMaxAltAlleles(int ploidy) {
    // C(ploidy + n, n) = C(ploidy + n - 1, n - 1) * (ploidy + n) / n, exact at every step.
    unsigned __int128 c = (unsigned __int128)(ploidy + 1);  // n = 1
    for (int n = 2;; ++n) {
        c = c * (unsigned)(ploidy + n) / (unsigned)n;
        if (c > 1000000) return n - 1;
    }
}

bool Haplotyper::parseKmerSizes(const char* text, std::vector<int>& list) {
    if (*text == '+')
        ++text;
    else
        list.clear();
    if (*text == '\0') return true;
    const char* p = text;
    for (;;) {
        char* stop = nullptr;
        long v = strtol(p, &stop, 0);
        if (stop == p || (*stop != ',' && *stop != '\0')) return false;
        list.push_back((int)v);
        if (*stop == '\0') return true;
        p = stop + 1;
    }
}

bool Haplotyper::parsePhmmParam(const std::string& text, std::map<std::string, double>& values) {
    size_t p = 0;
    while (p <= text.size()) {
        size_t comma = text.find(',', p);
        if (comma == std::string::npos) comma = text.size();
        size_t eq = text.find('=', p);
        if (eq == std::string::npos || eq >= comma) return false;
        if (eq + 1 >= comma) return false;
        const char* v = text.c_str() + eq + 1;
        char* stop = nullptr;
        double d = strtod(v, &stop);
        if (stop != text.c_str() + comma) return false;
        values[text.substr(p, eq - p)] = d;
        p = comma + 1;
    }
    return true;
}

void Haplotyper::parseDebugLocations(const char* text) {
    debugLocations.clear();
    debugTexts().clear();
    debugFlags = 1;
    std::string all(text ? text : "");
    size_t hash = all.find('#');
    if (hash != std::string::npos) {
        debugFlags = (int)strtol(all.c_str() + hash + 1, nullptr, 10);
        all.resize(hash);
    }
    std::vector<std::string> items;
    splitList(all.c_str(), items);
    for (const std::string& item : items) {
        if (item.empty()) continue;
        if (item == "*") {
            RegionSpec r;
            r.contig = "*";
            r.start = 0;
            r.end = RegionSpec::WHOLE_CONTIG_END;
            debugLocations.push_back(r);
            continue;
        }
        debugTexts().push_back(item);
        RegionSpec r;
        if (RegionSpec::parse(r, &debugTexts().back()[0]))
            debugLocations.push_back(r);
        else
            debugTexts().pop_back();
    }
}

int Haplotyper::debugFlagsFor(const char* contig, uint32_t start, uint32_t end) {
    for (const RegionSpec& r : debugLocations) {
        if (strcmp(r.contig, "*") == 0) return debugFlags;
        if (contig && strcmp(r.contig, contig) == 0 && r.start < end && start < r.end) return debugFlags;
    }
    return 0;
}

// ---- construction -------------------------------------------------------------------------------------------

Haplotyper::Haplotyper(const AlgoContext& ctx, int& argc, char**& argv, TwinConstruction)
    : VariantCallAlgo(ctx, argv[0]) {
    commandLine = ctx.command_line + " --algo";
    for (int i = 0; i < argc; ++i) {
        commandLine += ' ';
        commandLine += argv[i] ? argv[i] : "";
    }
    addCommandLineHeader(argc, argv);
    loadModel(argc, argv);
}

Haplotyper::Haplotyper(const AlgoContext& ctx, int argc, char** argv)
    : Haplotyper(ctx, argc, argv, TwinConstruction{}) {
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                   kOptions))
        return;
    try {
        parseOptions(argc, argv);
        if (!mergeMode) prepareCalling();
    } catch (...) {
        delete hapBam;
        hapBam = nullptr;
        delete hmm;
        hmm = nullptr;
        throw;
    }
}

Haplotyper::~Haplotyper() {
    delete hapBam;
    delete hmm;
}

void Haplotyper::parseOptions(int argc, char** argv) { parseOptionTable(argc, argv, kOptions); }

void Haplotyper::parseOptionTable(int argc, char** argv, const Option* table) {
    OptionTable options(table);
    int index = 0;
    for (int c; (c = options.next(argc, argv, &index)) != -1;) {
        if (c == 'd') {
            dbsnpFile = optarg ? optarg : "";
            continue;
        }
        if (c != 0) throw InvalidArgument(name + ": unknown option");
        const std::string opt = options.entry((size_t)index).name;
        const char* v = optarg ? optarg : "";
        if (!parseOwnOption(opt, v)) parseSharedOption(opt, v);
    }
    const int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    if (mergeMode) takePartialFiles(argc - optind - 1, argv + optind + 1);
}

bool Haplotyper::parseSharedOption(const std::string& opt, const char* v) {
    if (opt == "annotation") {
        splitList(v, annotationList);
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
    } else if (opt == "given") {
        givenPath = v;
    } else if (opt == "gq_bands") {
        if (!parseIntRangeList(gqBands, v)) throw InvalidArgument(name + ": invalid GQ bands " + v);
    } else if (opt == "indel_heterozygosity") {
        priors.indelHeterozygosity = strtod(v, nullptr);
    } else if (opt == "snp_heterozygosity") {
        priors.snpHeterozygosity = strtod(v, nullptr);
    } else if (opt == "kmer_sizes") {
        if (!parseKmerSizes(v, param.kmer_sizes))
            throw InvalidArgument(name + ": kmer size list " + (*v == '+' ? v + 1 : v));
    } else if (opt == "kmer_missing_rate") {
        param.kmer_missing_rate = strtod(v, nullptr);
    } else if (opt == "merge") {
        mergeMode = true;
    } else if (opt == "max_alt_alleles") {
        long n = strtol(v, nullptr, 10);
        if (n < 0) throw InvalidArgument(name + ": invalid max_alt_alleles " + v);
        param.max_alt_alleles = (int)n;
    } else if (opt == "min_base_qual") {
        long q = strtol(v, nullptr, 10);
        if (q < 0 || q > 255) throw InvalidArgument(name + ": invalid min_base_qual " + v);
        param.min_base_qual = param.min_base_qual_asm = (int)q;
    } else if (opt == "min_map_qual") {
        long q = strtol(v, nullptr, 10);
        if (q < 0 || q > 255) throw InvalidArgument(name + ": invalid min_map_qual " + v);
        param.min_map_qual = (int)q;
    } else if (opt == "pcr_indel_model") {
        int m = PairHMM::pcrModelIndex(v);
        if (m < 0) throw InvalidArgument(name + ": invalid PCR indel model " + v);
        param.pcr_indel_model = m;
    } else if (opt == "phasing") {
        param.phasing = decimal(v);
    } else if (opt == "phmm_chunk_size") {
        param.phmm_chunk_size = decimal(v);
    } else if (opt == "phmm_param") {
        if (!param.phmm_param.empty()) param.phmm_param += ",";
        param.phmm_param += v;
    } else if (opt == "ploidy") {
        long n = strtol(v, nullptr, 10);
        // Far above any real ploidy; larger values would overflow the genotype counts.
        if (n < 1 || n > 64) throw InvalidArgument(name + ": invalid ploidy " + v);
        param.ploidy = (int)n;
    } else if (opt == "prune_factor") {
        param.prune_factor = decimal(v);
    } else if (opt == "refconf_margin") {
        param.refconf_margin = decimal(v);
    } else if (opt == "sample") {
        splitList(v, sampleList);
    } else if (opt == "trim_soft_clip") {
        param.clip_flags |= 1;
    } else if (opt == "assemble_mode") {
        param.assemble_mode = decimal(v);
    } else if (opt == "assemble_qlen") {
        param.assemble_qlen = decimal(v);
    } else if (opt == "resample_depth") {
        param.resample_depth = decimal(v);
    } else if (opt == "resample_read_len") {
        param.resample_read_len = decimal(v);
    } else if (opt == "fg_min_base_qual") {
        long q = strtol(v, nullptr, 10);
        if (q < 0 || q > 255) throw InvalidArgument(name + ": invalid fg_min_base_qual " + v);
        param.fg.minBaseQuality = (int)q;
    } else if (opt == "fg_min_depth") {
        param.fg.minDepth = decimal(v);
    } else if (opt == "fg_min_indel_support") {
        param.fg.minIndelSupport = decimal(v);
    } else if (opt == "fg_min_indel_ratio") {
        param.fg.minIndelRatio = strtod(v, nullptr);
    } else if (opt == "fg_min_snp_support") {
        param.fg.minSnpSupport = decimal(v);
    } else if (opt == "fg_min_snp_ratio") {
        param.fg.minSnpRatio = strtod(v, nullptr);
    } else if (opt == "fg_min_scaffold_support") {
        param.fg.minScaffoldSupport = decimal(v);
    } else if (opt == "fg_max_haplotype") {
        param.fg.maxHaplotypes = decimal(v);
    } else if (opt == "fg_extend_softclip") {
        param.fg.extendSoftClips = decimal(v) == 1;
    } else if (opt == "fg_extend_softclip_thresh") {
        param.fg.softClipScoreThreshold = decimal(v);
    } else if (opt == "bam_output") {
        bam_output = v;
    } else if (opt == "max_region_size") {
        param.max_region_size = decimal(v);
    } else if (opt == "region_extension") {
        param.region_extension = decimal(v);
    } else if (opt == "expect_dcov_MK") {
        param.expect_dcov_MK = decimal(v);
    } else if (opt == "output_assemble_metric") {
        param.output_assemble_metric = true;
    } else if (opt == "clean_nocall_base") {
        param.clean_nocall_base = decimal(v) != 0;
    } else if (opt == "read_flag_mask") {
        param.read_flag_mask =
            (uint32_t)parseReadFlagMask((int)param.read_flag_mask, v, (int)param.read_flag_fixed);
    } else if (opt == "coalign_hap") {
        param.coalign_hap = decimal(v) != 0;
    } else {
        return false;
    }
    return true;
}

void Haplotyper::prepareCalling() {
    checkCallingInputs();
    openGivenAlleles();
    selectCallSamples();
    resolvePhasing(false);
    buildPairHMM();
    buildTables(30, 0.5 / param.ploidy);
    openHaplotypeBamAndDebug();
}

void Haplotyper::checkCallingInputs() {
    if (!ctx->reference) {
        if (ctx->reads) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    }
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    // The pruning model needs a smallest k-mer size, and a k-mer graph one of at least one base.
    if (param.kmer_sizes.empty()) throw InvalidArgument(name + ": kmer size list is empty");
    for (int k : param.kmer_sizes)
        if (k < 1) throw InvalidArgument(name + ": kmer size list " + std::to_string(k));
}

void Haplotyper::openGivenAlleles() {
    if (givenPath.empty()) return;
    if (emitMode == 3) throw InvalidArgument(name + ": cannot specify a given vcf in gvcf emit mode");
    openGiven(givenPath);
}

void Haplotyper::selectCallSamples() {
    if (!sampleList.empty()) selectSamples(sampleList);
    // Checked here rather than left to the base's start, so that it is reported as the option error it is.
    if (emitMode == 3 && samples.size() != 1)
        throw InvalidArgument(name + ": Only a single sample is allowed in GVCF emit mode");
    removeInfoAnnotation("MQ0");
    if (!annotationList.empty()) setAnnotations(annotationList);
    if (emitMode == 3) {
        callConf = emitConf = 0;
        for (const char* k : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(k);
    }
}

void Haplotyper::resolvePhasing(bool allModes) {
    if (emitMode == 3 || allModes) {
        if (param.phasing == 0) {
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        } else if (param.ploidy == 2) {
            addFormatAnnotation("PID");
            addFormatAnnotation("PGT");
        } else if (param.phasing > 0) {
            throw InvalidArgument(name + ": phasing is only support for diploid samples");
        } else {
            param.phasing = 0;
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        }
    } else {
        param.phasing = 0;
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }
}

void Haplotyper::buildPairHMM() {
    hmm = param.pcr_indel_model_file.empty() ? new PairHMM(param.pcr_indel_model)
                                             : new PairHMM(param.pcr_indel_model_file.c_str());
    if (!param.phmm_param.empty()) {
        std::map<std::string, double> values;
        if (!parsePhmmParam(param.phmm_param, values))
            throw InvalidArgument(name + ": invalid phmm_param format " + param.phmm_param);
        if (!hmm->setParams(values)) throw InvalidArgument(name + ": invalid phmm_param settings " + param.phmm_param);
    }
}

void Haplotyper::buildTables(int q, double af) {
    if (param.max_alt_alleles == 0) param.max_alt_alleles = automaticMaxAltAlleles(param.ploidy);
    table.init(param.ploidy);
    const int k0 = *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end());
    AssemblyPruneParam::init(k0, param.prune_factor, param.prune, q, af, param.kmer_missing_rate, 80);
}

void Haplotyper::openHaplotypeBamAndDebug() {
    if (!bam_output.empty()) {
        const ReadFileHeader* input = ctx->reads->getHeader();
        BamHeaderSpec spec(input);
        spec.addProgram("tessarin-" + name, commandLine, "");
        hapBam = new HapBamWriter(*input, spec, std::map<std::string, std::string>());
    }
    const StartupSwitches& sw = startupSwitches();
    if (sw.dbgloc) parseDebugLocations(sw.dbgloc->c_str());
}

// ---- lifecycle ----------------------------------------------------------------------------------------------

void Haplotyper::init() {
    VariantCallAlgo::init();
    if (hapBam && ctx->mode != AlgoContext::kNonTraversal && ctx->mode != AlgoContext::kHelp)
        hapBam->open(bam_output.c_str());
}

void Haplotyper::close() {
    VariantCallAlgo::close();
    closeHaplotypeBamAndMetrics();
}

void Haplotyper::closeHaplotypeBamAndMetrics() {
    if (hapBam && hapBam->writer) hapBam->close();
    if (param.output_assemble_metric) {
        printMetrics(stdout, metrics);
        fflush(stdout);
    }
}

void Haplotyper::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    VariantCallAlgo::Result* vcf = r->vcf;
    r->vcf = nullptr;
    VariantCallAlgo::merge(shard, vcf);
    if (hapBam && !r->bamPart.empty()) hapBam->merge(r->bamPart.c_str());
    if (param.output_assemble_metric) metrics.add(r->metrics);
}

Haplotyper::Result::~Result() { delete vcf; }

Algo::Engine* Haplotyper::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

Haplotyper::AssemblyTask::~AssemblyTask() {
    for (Haplotype* h : haplotypes) delete h;
}

namespace {
TemplateAlgoBuilder<Haplotyper> builder("Haplotyper", "Haplotyper");
}  // namespace
