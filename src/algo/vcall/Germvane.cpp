// Germvane: its option table and defaults, construction (Haplotyper's set-up steps with the twin's differences),
// init / close around the model-scoring pass, its engine and its registration.
#include "algo/vcall/Germvane.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "algo/OptionTable.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/Switches.h"

namespace {

// Sets up and runs the twin caller: the constructor lays its own defaults over Haplotyper's,
// parses the option table, and, outside merge mode, prepares everything a calling run needs.
// Parsing only records values; choices that depend on several options are settled afterwards in
// prepareGermvane, so the order of options on the command line does not affect them. When a
// scoring pass was requested, init starts it after the base's init and close finishes it after the
// base's close. Engines are Haplotyper's with two activity-profile settings changed.
Logger logger("Germvane");

// Each row holds the long name, the argument kind (0 none, 1 required, 2 optional), a short letter
// or 0, and the help text or null. The all-null row ends the table and has to stay last. A name
// listed here needs a branch in parseOwnOption or handling by the inherited parser.
const Option kOptions[] = {
    {"anchor_length", 1, 0, nullptr},
    {"anchor_thresh", 1, 0, nullptr},
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"apply", 1, 0, nullptr},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"filter_chimeric_reads", 1, 0, "Filter out chimeric reads during genotyping"},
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
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"prune_min_depth", 1, 0, nullptr},
    {"refconf_margin", 1, 0, nullptr},
    {"snp_heterozygosity", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 0)"},
    {"trim_large_insert", 1, 0, nullptr},
    {"trim_large_indel", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {"trim_str_errors", 1, 0, nullptr},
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
    {"active_metric", 1, 0, nullptr},
    {"active_thresh", 1, 0, nullptr},
    {"mk_expect_dcov", 1, 0, nullptr},
    {"output_assemble_metric", 0, 0, nullptr},
    {"clean_nocall_base", 1, 0, nullptr},
    {"min_base_qual_asm", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"coalign_hap", 1, 0, nullptr},
    {"local_prune", 1, 0, nullptr},
    {"check_softclip_len", 1, 0, nullptr},
    {"mk_estimate_param", 1, 0, nullptr},
    {"mk_max_hapcnt", 1, 0, nullptr},
    {"mk_avg_bq", 1, 0, nullptr},
    {"mk_max_init_hapcnt", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Reads base 10 and stops at the first character that is not a digit, so "12x" gives 12 and text
// with no leading number gives 0; no error is raised.
int optionDecimal(const char* v) { return (int)strtol(v, nullptr, 10); }

}  // namespace

// Walks the list item by item and ORs in one bit each, so order and duplicates do not matter:
// "snp,bnd" gives 1 | 8 = 9. An empty item, as after the comma in "snp,", fails with an empty bad.
// On failure bits keeps what was gathered before the bad item.
bool Germvane::parseVariantTypes(const char* text, int& bits, std::string& bad) {
    // Starting from zero makes a repeated var_type replace the earlier value instead of adding to
    // it.
    bits = 0;
    // Accepted only as the whole text; inside a list, as in "snp,all", it is rejected as an
    // unknown item. 11 is 1 | 2 | 8.
    if (strcasecmp(text, "all") == 0) {
        bits = 11;
        return true;
    }
    const char* p = text;
    for (;;) {
        const char* comma = strchr(p, ',');
        const std::string item = comma ? std::string(p, comma) : std::string(p);
        if (strcasecmp(item.c_str(), "snp") == 0) {
            bits |= 1;
        } else if (strcasecmp(item.c_str(), "indel") == 0) {
            bits |= 2;
        } else if (strcasecmp(item.c_str(), "bnd") == 0) {
            bits |= 8;
        } else {
            bad = item;
            return false;
        }
        if (!comma) return true;
        p = comma + 1;
    }
}

// ---- construction -------------------------------------------------------------------------------------------

Germvane::Germvane(const AlgoContext& ctx, int argc, char** argv)
    : Haplotyper(ctx, argc, argv, TwinConstruction{}) {
    // These defaults go in after the base is constructed and before the options are parsed, so
    // that a value from the command line wins; set after parsing, they would overwrite it.
    param.germvane = true;
    param.read_skip_mask = 0;
    param.clip_flags = 0;
    param.assemble_mode = 8;
    param.min_base_qual_asm = 6;
    // A true result ends construction before any option is parsed. modelApply then stays null,
    // which init, close and the destructor all accept.
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                   kOptions))
        return;
    try {
        parseOptionTable(argc, argv, kOptions);
        // Tested once parsing is over, because it depends on the final check_softclip_len; the bit
        // is added to whatever trim options have already set in clip_flags.
        if (param.check_softclip_len > 0) param.clip_flags |= 4;
        if (!mergeMode) prepareGermvane();
    } catch (...) {
        // When a constructor throws, its own class's destructor does not run, but that of the
        // completed Haplotyper base does. So modelApply must be freed here, and the inherited
        // pointers are nulled after deletion so that the base never sees a dangling one.
        delete modelApply;
        modelApply = nullptr;
        delete hapBam;
        hapBam = nullptr;
        delete hmm;
        hmm = nullptr;
        throw;
    }
}

// Runs before the base's destructor, so scoring threads still active are stopped and joined while
// the inherited state exists.
Germvane::~Germvane() { delete modelApply; }

// Returns true when the option was consumed here and false to leave it to the inherited handling.
// Range and name checks throw at once; checks that involve several options wait for
// prepareGermvane.
bool Germvane::parseOwnOption(const std::string& opt, const char* v) {
    if (opt == "var_type") {
        std::string bad;
        if (!parseVariantTypes(v, variantTypes, bad)) throw InvalidArgument(name + ": unknown variant type " + bad);
    } else if (opt == "apply") {
        applyPath = v;
    } else if (opt == "filter_chimeric_reads") {
        filterChimericReads = optionDecimal(v);
    } else if (opt == "min_base_qual") {
        // Unlike Haplotyper's, independent of min_base_qual_asm.
        long q = strtol(v, nullptr, 10);
        // Checked as a long before narrowing, so a huge number cannot wrap into the accepted range
        // 0 to 255.
        if (q < 0 || q > 255) throw InvalidArgument(name + ": invalid min_base_qual " + v);
        param.min_base_qual = (int)q;
    } else if (opt == "min_base_qual_asm") {
        long q = strtol(v, nullptr, 10);
        if (q < 0 || q > 255) throw InvalidArgument(name + ": invalid min_base_qual_asm " + v);
        param.min_base_qual_asm = (int)q;
    } else if (opt == "pcr_indel_model") {
        // A built-in model name takes precedence over a file of the same name; such a file can
        // still be given with a path, as in "./none". Only existence is tested here, not whether
        // the file can be read.
        const int m = PairHMM::pcrModelIndex(v);
        if (m >= 0)
            param.pcr_indel_model = m;
        else if (*v && access(v, F_OK) == 0)
            param.pcr_indel_model_file = v;
        else
            throw InvalidArgument(name + ": invalid PCR indel model " + v);
    } else if (opt == "trim_adaptor") {
        // The argument is optional: getopt leaves optarg null when it is omitted, and that means
        // on. Only bit 2 changes, so the other clip flags survive.
        if (!optarg || optionDecimal(v) != 0)
            param.clip_flags |= 2;
        else
            param.clip_flags &= ~2u;
    } else if (opt == "trim_large_insert" || opt == "trim_large_indel") {
        // Both spellings write the same field, so the later one on the command line wins.
        param.trim_large_insert = optionDecimal(v);
    } else if (opt == "trim_str_errors") {
        param.trim_str_errors = optionDecimal(v);
    } else if (opt == "anchor_length") {
        param.anchor_length = optionDecimal(v);
    } else if (opt == "anchor_thresh") {
        param.anchor_thresh = optionDecimal(v);
    } else if (opt == "active_metric") {
        param.active_metric = optionDecimal(v);
    } else if (opt == "active_thresh") {
        param.active_thresh = strtod(v, nullptr);
    } else if (opt == "mk_expect_dcov") {
        param.expect_dcov_MK = optionDecimal(v);
    } else if (opt == "prune_min_depth") {
        param.prune_min_depth = optionDecimal(v);
    } else if (opt == "check_softclip_len") {
        param.check_softclip_len = optionDecimal(v);
    } else if (opt == "mk_estimate_param") {
        param.mk_estimate_param = optionDecimal(v);
    } else if (opt == "mk_max_hapcnt") {
        param.mk_max_hapcnt = optionDecimal(v);
    } else if (opt == "mk_avg_bq") {
        param.mk_avg_bq = optionDecimal(v);
    } else if (opt == "mk_max_init_hapcnt") {
        param.mk_max_init_hapcnt = optionDecimal(v);
    } else if (opt == "local_prune") {
        localPrune = optionDecimal(v) != 0;
    } else if (opt == "coalign_hap") {
        // Records only that the user made a choice, so that prepareGermvane does not override it
        // when breakends are requested.
        coalignGiven = true;
        return false;  // the value itself is parsed as Haplotyper's
    } else {
        return false;
    }
    return true;
}

// Runs once, after all options are known. Anything thrown here is caught by the constructor, which
// releases what was built so far.
void Germvane::prepareGermvane() {
    checkCallingInputs();
    // The multi-k assembler's trace-based run is disabled; refused here rather than half-way through the run.
    if (param.assemble_mode & 16)
        throw InvalidArgument(name + ": invalid assemble_mode " + std::to_string(param.assemble_mode));
    openGivenAlleles();
    if (!applyPath.empty()) {
        // Scoring needs both the output path from apply and a model; apply alone is an error. The
        // object is only created here, its threads start in init.
        if (modelFile.empty()) throw InvalidArgument(name + ": cannot apply with a model");
        modelApply = new ModelApply(output, applyPath, modelFile, name);
    }
    selectCallSamples();
    resolvePhasing(true);
    buildPairHMM();
    // The second argument is a share per chromosome copy: for ploidy 2 it is 0.5 with
    // mk_estimate_param set and 0.25 without.
    buildTables(param.mk_avg_bq, (param.mk_estimate_param ? 1.0 : 0.5) / param.ploidy);
    // Has to precede the debug table below, which reads param.prune.
    param.prune.localPrune = localPrune;
    // Breakends come from assembled haplotypes that keep their soft-clipped ends, which only the multi-k
    // assembler's coalignment does: asking for bnd turns it on unless coalign_hap says otherwise.
    if ((variantTypes & 8) && !coalignGiven) param.coalign_hap = true;
    // -1 means the user gave no choice. With snp,indel (3) bit 8 is clear and the filter goes on;
    // with all (11) it stays off, and an explicit value overrides either.
    if (filterChimericReads == -1) filterChimericReads = (variantTypes & 8) ? 0 : 1;
    if (filterChimericReads != 0) param.read_skip_mask |= 0x10000;
    openHaplotypeBamAndDebug();
    // Diagnostic output only: a temporary assembler prints its pruning table to stderr and is
    // dropped.
    if (debugFlags != 0 && !debugLocations.empty() && param.mk_estimate_param != 0) {
        MultiKmerAssembler mk;
        mk.setPruneParam(param.prune, param.expect_dcov_MK, -1);
        // The smallest k-mer size is used; the list must not be empty, since the iterator is
        // dereferenced directly.
        const int k0 = *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end());
        // The length passed is the largest region with its extension on both sides: a size of 300
        // and an extension of 100 would give 500.
        mk.printPruneTable(param.prune_min_depth, param.expect_dcov_MK, k0,
                           param.max_region_size + 2 * param.region_extension, param.prune_factor, stderr);
    }
}

// ---- lifecycle ----------------------------------------------------------------------------------------------

void Germvane::init() {
    Haplotyper::init();
    // Skipped in non-traversal and help modes.
    if (modelApply && ctx->mode != AlgoContext::kNonTraversal && ctx->mode != AlgoContext::kHelp)
        modelApply->start(ctx->coop);
}

void Germvane::close() {
    // The order matters: the relay must be told of the end only when the output is complete, so
    // the base closes it before finish drains the rest and waits. A scoring failure surfaces from
    // finish.
    VariantCallAlgo::close();
    if (modelApply) modelApply->finish();
    closeHaplotypeBamAndMetrics();
}

Algo::Engine* Germvane::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

Germvane::Engine::Engine(const AlgoContext& c, Germvane& a) : Haplotyper::Engine(c, a) {
    // Zero or a negative value keeps the threshold set by the base engine, whose constructor has
    // already run.
    if (active_thresh > 0) profile.threshold = active_thresh;
    profile.spreadMode = 0;
}

namespace {
// Registers the algorithm as a side effect of its construction during static initialization;
// nothing else here refers to the object.
TemplateAlgoBuilder<Germvane> germvaneBuilder("Germvane", "Germvane");
}  // namespace
