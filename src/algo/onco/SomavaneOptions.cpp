// Somavane: the option list, the number parsers and the application of the key/value options in their fixed order.
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "algo/OptionTable.h"
#include "algo/onco/Somavane.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFCache.h"

// The order is fixed: a name's position is its column in gSynThresholds, and the prefixes below
// give the rows. Names, prefixes and table must change together.
const char* const kSynThresholdNames[kSynThresholdCount] = {
    "syn_min_tlod_lowmq",      "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",     "syn_min_nlod_lowmq_db",
    "syn_max_pv",              "syn_max_pv2",
    "syn_alt_in_normal_qss",   "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq", "syn_cluster_ecnt",
    "syn_cluster_min_ed",      "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt", "syn_multievents_alt_in_normal_nhc_lowmq",
};
const char* const kSynGroupPrefixes[4] = {"snv:", "indel:", "snv:chrx:", "indel:chrx:"};
// Process-wide and writable: applyOptions overwrites single cells from the command line, so all
// algos in the process share the values. Example: "indel:syn_max_pv" is row 1, column 4, with the
// default 0.01.
double gSynThresholds[4][kSynThresholdCount] = {
    {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5},
    {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0, 0.02, 1.5, 0.5, 17, 7.5, 2.5, 3.5},
    {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5},
    {20.3, 0, 4.2, 9.7, 0.05, 0.05, 40, 0.03, 1.5, 0.5, 0, 4.5, 1.5, 0.5},
};

namespace {

// The named entries, in list order; the 56 synthetic keys stand between bam_output and sv_mask_ext.
const Option kSomavaneHead[] = {
    {"max_locus_gap", 1, 0, nullptr}, {"min_read_support", 1, 0, nullptr}, {"max_seq_padding", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr}, {"init_min_read_support", 1, 0, nullptr}, {"min_maq_sv", 1, 0, nullptr},
    {"sv_data_tmp_output", 1, 0, nullptr}, {"sv_mate_tmp_output", 1, 0, nullptr},
    {"SVIntrusionThres", 1, 0, nullptr}, {"MinSVSize", 1, 0, nullptr}, {"MaxSVSize", 1, 0, nullptr},
    {"MinMutLen", 1, 0, nullptr}, {"MinReadSupport", 1, 0, nullptr}, {"InitMinMutLen", 1, 0, nullptr},
    {"InitMinReadSupport", 1, 0, nullptr}, {"gaptolinit", 1, 0, nullptr}, {"svtype", 1, 0, nullptr},
    {"MinSVMatchedLen", 1, 0, nullptr}, {"isize_margin", 1, 0, nullptr}, {"MinReadPairSupport", 1, 0, nullptr},
    {"normal_sample", 1, 0, "Normal sample name"}, {"tumor_sample", 1, 0, "Tumor sample name"},
    {"min_map_qual", 1, 0, nullptr}, {"syn_mode", 0, 0, nullptr}, {"max_isize", 1, 0, nullptr},
    {"min_isize", 1, 0, nullptr},
    {"min_base_qual", 1, 0, "Minimal base quality to consider in calling\n(default: 15)"},
    {"min_base_qual_asm", 1, 0, nullptr}, {"min_clip_len", 1, 0, nullptr},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"}, {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr}, {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"prune_init_err", 1, 0, nullptr}, {"prune_min_lod", 1, 0, nullptr}, {"prune_min_seed_lod", 1, 0, nullptr},
    {"prune_max_variants", 1, 0, nullptr},
    {"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 1)"},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"}, {"assemble_mode", 1, 0, nullptr},
    {"resample_depth", 1, 0, nullptr}, {"resample_read_len", 1, 0, nullptr}, {"fg_min_base_qual", 1, 0, nullptr},
    {"fg_min_depth", 1, 0, nullptr}, {"fg_min_indel_support", 1, 0, nullptr}, {"fg_min_indel_ratio", 1, 0, nullptr},
    {"fg_min_snp_support", 1, 0, nullptr}, {"fg_min_snp_ratio", 1, 0, nullptr},
    {"fg_min_scaffold_support", 1, 0, nullptr}, {"fg_max_haplotype", 1, 0, nullptr},
    {"fg_extend_softclip", 1, 0, nullptr}, {"fg_extend_softclip_thresh", 1, 0, nullptr},
    {"normal_sample", 1, 0, nullptr}, {"tumor_sample", 1, 0, nullptr}, {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file"}, {"pon", 1, 0, "Panel-of-normal file"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"}, {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", 1, 0, nullptr}, {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr}, {"min_tumor_allele_frac", 1, 0, nullptr},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, 0, nullptr}, {"kmer_sizes", 1, 0, nullptr}, {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr}, {"filter_str_contraction", 1, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr}, {"clip_by_minbq", 1, 0, nullptr}, {"trim_primer", 1, 0, "Trim primer"},
    {"filter_t_alt_frac", 1, 0, nullptr}, {"min_normalLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr}, {"max_fisher_pv_active", 1, 0, nullptr}, {"area_info", 1, 0, nullptr},
    {"given", 1, 0, "Call only the variants given in a vcf file"}, {"ann_entropy", 0, 0, nullptr},
    {"bam_output", 1, 0, nullptr}, {nullptr, 0, 0, nullptr},
};
// The entry with the null name ends the list, since OptionTable::add gets no length.
const Option kSomavaneTail[] = {
    {"sv_mask_ext", 1, 0, nullptr}, {"sv_map_cmd", 1, 0, nullptr}, {"output_sv_pileup", 0, 0, nullptr},
    {"sv_debug", 0, 0, nullptr}, {"read_flag_mask", 1, 0, nullptr},
    {"disable_detector", 1, 0, "Disable variant detector: snv_indel or sv"}, {"enable_detector", 1, 0, nullptr},
    {"merge", 0, 0, nullptr}, {"merge_sv_data", 0, 0, nullptr}, {"merge_sv_mate", 0, 0, nullptr},
    {"sv_solver", 0, 0, nullptr}, {"keep_tmp_output", 0, 0, nullptr}, {"pre_output", 1, 0, nullptr},
    {"keep_overlap", 1, 0, nullptr}, {"annotation", 1, 0, nullptr}, {nullptr, 0, 0, nullptr},
};

// The synthetic keys' names, alive for the process (the option table keeps pointers).
const std::vector<std::string>& synKeys() {
    // Built once, group by group, so key i belongs to row i / kSynThresholdCount and column i %
    // kSynThresholdCount; applyOptions relies on this. The vector must not change later, as that
    // could move the strings that the option entries point to.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const char* p : kSynGroupPrefixes)
            for (const char* n : kSynThresholdNames) k.push_back(std::string(p) + n);
        return k;
    }();
    return keys;
}

// Words the allowed range for an error message, leaving out a bound that is the type's limit: 0 to
// INT_MAX gives "not an integer >= 0", 0 to 255 gives "out of range [0, 255]".
std::string intRange(int lo, int hi) {
    char b[96];
    if (hi == INT_MAX) snprintf(b, sizeof b, "not an integer >= %d", lo);
    else if (lo == INT_MIN) snprintf(b, sizeof b, "not an integer <= %d", hi);
    else snprintf(b, sizeof b, "out of range [%d, %d]", lo, hi);
    return b;
}

// The same wording for doubles, with DBL_MAX and -DBL_MAX standing for no limit: 0 to DBL_MAX
// gives "not a double >= 0.000000".
std::string doubleRange(double lo, double hi) {
    char b[128];
    if (hi == DBL_MAX) snprintf(b, sizeof b, "not a double >= %f", lo);
    else if (lo == -DBL_MAX) snprintf(b, sizeof b, "not a double <= %f", hi);
    else snprintf(b, sizeof b, "out of range [%f, %f]", lo, hi);
    return b;
}

// True for whatever stat can reach, directories included; it does not test whether the file can be
// read.
bool fileExists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

}  // namespace

// Entry order does not matter to parseOptions, which turns the returned index back into a name and
// compares names. A new option that has no branch there ends up in optionTable and needs a line in
// applyOptions to have an effect.
void somavaneOptions(OptionTable& table) {
    table.add(kSomavaneHead);
    for (const std::string& k : synKeys()) table.addOption(Option{k.c_str(), 1, 0, nullptr});
    table.add(kSomavaneTail);
}

// A null text, as from an option without a value, is parsed as an empty string.
int Somavane::parseIntOption(const char* text, const char* option, const std::string& algo, int lo, int hi) {
    int v = 0;
    const int rc = parseIntRange(text ? text : "", lo, hi, &v);
    // Code 22 is reported as an invalid value; any other non-zero code is reported with the
    // allowed range.
    if (rc == 22) throw InvalidArgument(formatError("%s: Invalid %s value %s\n", algo.c_str(), option, text ? text : ""));
    if (rc != 0)
        throw InvalidArgument(formatError("%s: %s val %s is %s\n", algo.c_str(), option, text ? text : "",
                                          intRange(lo, hi).c_str()));
    return v;
}

// Works like parseIntOption, with the same split between the two messages. Callers that store a
// float narrow the result themselves.
double Somavane::parseDoubleOption(const char* text, const char* option, const std::string& algo, double lo,
                                   double hi) {
    double v = 0;
    const int rc = parseDoubleRange(text ? text : "", lo, hi, &v);
    if (rc == 22) throw InvalidArgument(formatError("%s: Invalid %s value %s\n", algo.c_str(), option, text ? text : ""));
    if (rc != 0)
        throw InvalidArgument(formatError("%s: %s val %s is %s\n", algo.c_str(), option, text ? text : "",
                                          doubleRange(lo, hi).c_str()));
    return v;
}

// Works in two stages. The loop handles detectors, file names and modes at once and collects the
// other options as text; applyOptions then converts that text in its own order. The position of a
// collected option on the command line therefore has no effect, except that the last of several
// equal ones wins.
void Somavane::parseOptions(int argc, char** argv) {
    OptionTable table;
    somavaneOptions(table);
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        // dbsnp is the one entry in these lists with a short code, so it comes back as 'd'; the
        // other entries return 0 and are identified through index.
        if (c == 'd') {
            optionTable["dbsnp"] = optarg;
            continue;
        }
        if (c != 0) throw InvalidArgument(name + ": unknown option ");
        const std::string key = table.entry((size_t)index).name;
        // Null for an option without a value. Such a flag is stored in optionTable with a null
        // pointer, which is why applyOptions separates "present" from "has text".
        const char* v = optarg;
        if (key == "sv_mask_ext") {
            svMaskExt = parseIntOption(v, "sv_mask_ext", name, 0, INT_MAX);
            svMaskExtGiven = true;
        } else if (key == "sv_map_cmd") {
            svMapCmd = v ? v : "";
            haveSvMapCmd = true;
        } else if (key == "output_sv_pileup") outputSvPileup = true;
        else if (key == "sv_debug") svDebug = true;
        else if (key == "sv_solver") svSolver = true;
        else if (key == "merge") mergeKind = 1;
        else if (key == "merge_sv_data") mergeKind = 2;
        else if (key == "merge_sv_mate") mergeKind = 3;
        else if (key == "disable_detector" || key == "enable_detector") {
            // Both options share this branch and run in command-line order, so the last mention of
            // a detector decides: disabling sv and then enabling it leaves it on. Names are
            // compared without regard to case, and an unknown one throws.
            const bool off = key == "disable_detector";
            std::vector<std::string> items;
            splitString(v, ",", items);
            for (const std::string& item : items) {
                if (strcasecmp(item.c_str(), "snv_indel") == 0) smallOff = off;
                else if (strcasecmp(item.c_str(), "sv") == 0) svOff = off;
                else throw InvalidArgument(formatError("%s: Unknown detector %s\n", name.c_str(), item.c_str()));
            }
        } else if (key == "keep_tmp_output") keepTmp = true;
        else if (key == "pre_output") inputs.output = v ? v : "";
        else if (key == "sv_data_tmp_output") svNames[3] = v ? v : "";
        else if (key == "sv_mate_tmp_output") svNames[4] = v ? v : "";
        else if (key == "read_flag_mask") {
            // One option feeds both parts, so that they skip the same reads.
            svParam.read_flag_mask = v ? v : "";
            smallParam.read_flag_mask = v ? v : "";
        } else if (key == "annotation") {
            // Unlike the collected options, repeated annotation lists add up.
            std::vector<std::string> items;
            splitString(v, ",", items);
            for (std::string& s : items) inputs.annotations.push_back(s);
        } else {
            // Stores the pointer and not a copy, so the argument strings must stay alive until
            // applyOptions has run.
            optionTable[key] = v;
        }
    }
    // With both detectors off there would be nothing to call.
    if (svOff && smallOff) throw InvalidArgument(name + ": sv and snv_indel detectors cannot be both disabled\n");
    if (svOff && svSolver) throw InvalidArgument(name + ": Cannot run --sv_solver when --disable_sv is on\n");
    applyOptions();
}

// The order of the steps is part of the behaviour: mode presets come first, single options
// override them, and values derived from other values follow their source. An option that was not
// given leaves its field as it is. The first bad value throws, with the earlier fields already
// changed.
void Somavane::applyOptions() {
    const std::string& n = name;
    auto has = [&](const char* k) { return optionTable.count(k) != 0; };
    // at() throws for a missing key, so has() must be asked first. The pointer may be null even
    // for a key that is present.
    auto text = [&](const char* k) { return optionTable.at(k); };
    // Assigns after the parse has succeeded, so a bad value never reaches the field. Both bounds
    // are inclusive.
    auto intOpt = [&](const char* k, int& field, int lo, int hi) {
        if (has(k)) field = parseIntOption(text(k), k, n, lo, hi);
    };
    auto dblOpt = [&](const char* k, double& field, double lo, double hi) {
        if (has(k)) field = parseDoubleOption(text(k), k, n, lo, hi);
    };
    // The range is checked on the double, before it is narrowed to the field's float.
    auto fltOpt = [&](const char* k, float& field, double lo, double hi) {
        if (has(k)) field = (float)parseDoubleOption(text(k), k, n, lo, hi);
    };
    // Takes 0 or 1 instead of being a bare switch, so that a preset can be undone: --syn_mode with
    // --no_mapq_cap 0 leaves the field at 0.
    auto flagOpt = [&](const char* k, int& field) {
        if (has(k)) field = parseIntOption(text(k), k, n, 0, 1);
    };
    // Runs after the detector options were read, so it turns the SV detector off even when
    // --enable_detector sv was given.
    if (has("given")) {
        svOff = true;
        inputs.given = text("given") ? text("given") : "";
    }
    if (has("syn_mode")) smallParam.syn_mode = 4;
    // Read after the option, so the environment variable wins: a value of 0 cancels --syn_mode.
    if (const char* env = getenv("syndbgmode")) smallParam.syn_mode = parseIntOption(env, "syndbgmode", n, 0, 4);
    // Presets for any non-zero mode. They must precede the single options below: with
    // --max_error_per_read 5 the 3.0 set here becomes 5, and an explicit pcr_indel_model or
    // assemble_mode likewise replaces its preset.
    if (smallParam.syn_mode != 0) {
        svParam.syn_mode = 1;
        smallParam.no_mapq_cap = 1;
        smallParam.ignore_normal_lod_loc = 1;
        smallParam.pcr_indel_model = 0;
        for (int& q : smallParam.min_map_qual) q = 6;
        smallParam.assemble_mode = 4;
        smallParam.max_error_per_read = 3.0;
        const std::vector<std::string>& keys = synKeys();
        // The threshold keys take effect in this mode alone; otherwise they are accepted and
        // ignored. With 14 names per group, key 18 lands in row 18 / 14 = 1 and column 18 % 14 =
        // 4, which is "indel:syn_max_pv".
        for (size_t i = 0; i < keys.size(); ++i)
            if (has(keys[i].c_str()))
                gSynThresholds[i / kSynThresholdCount][i % kSynThresholdCount] =
                    parseDoubleOption(text(keys[i].c_str()), keys[i].c_str(), n, 0, DBL_MAX);
    }
    // The sample names go to both parts, so that the small-variant and the SV side agree on which
    // reads are normal and which are tumor.
    if (has("normal_sample")) inputs.normal_sample = svNames[0] = text("normal_sample") ? text("normal_sample") : "";
    if (has("tumor_sample")) inputs.tumor_sample = svNames[1] = text("tumor_sample") ? text("tumor_sample") : "";
    // One threshold for both parts; on the SV side min_maq_sv, applied further down, can still
    // replace it.
    if (has("min_map_qual")) {
        const int q = parseIntOption(text("min_map_qual"), "min_map_qual", n, 0, 255);
        svParam.min_maq_sv = q;
        svParam.min_maq_sv_set = 1;
        for (int& m : smallParam.min_map_qual) m = q;
    }
    if (has("MaxSVSize")) {
        svParam.MaxSVSize = parseIntOption(text("MaxSVSize"), "MaxSVSize", n, 0, INT_MAX);
        // The _set fields record that the value came from the command line, which the value alone
        // cannot show when it equals the default.
        svParam.MaxSVSize_set = 1;
    }
    if (has("MinSVSize")) {
        svParam.MinSVSize = parseIntOption(text("MinSVSize"), "MinSVSize", n, 0, INT_MAX);
        svParam.MinSVSize_set = 1;
    }
    if (has("SVIntrusionThres")) {
        svParam.SVIntrusionThres = parseIntOption(text("SVIntrusionThres"), "SVIntrusionThres", n, 0, INT_MAX);
        svParam.SVIntrusionThres_set = 1;
    }
    // A chain of defaults, so the order matters: filter_t_alt_frac falls back to
    // min_tumor_allele_frac, and both fg ratios start from filter_t_alt_frac. With
    // --min_tumor_allele_frac 0.02 alone, all of them end up at about 0.02; adding
    // --fg_min_snp_ratio 0.1 later changes just the SNP ratio.
    fltOpt("min_tumor_allele_frac", smallParam.min_tumor_allele_frac, 0, 1);
    if (has("filter_t_alt_frac")) dblOpt("filter_t_alt_frac", smallParam.filter_t_alt_frac, 0, 1);
    else smallParam.filter_t_alt_frac = smallParam.min_tumor_allele_frac;
    smallParam.fg_min_indel_ratio = smallParam.fg_min_snp_ratio = smallParam.filter_t_alt_frac;
    if (has("ann_entropy")) smallParam.ann_entropy = 1;
    intOpt("min_base_qual", smallParam.min_base_qual, 0, 255);
    intOpt("min_base_qual_asm", smallParam.min_base_qual_asm, 0, 255);
    intOpt("min_clip_len", smallParam.min_clip_len, 0, 255);
    // The position in models is the stored number, so "conservative" in any case gives 3. Other
    // text is taken as the path of a model file, which must exist; a file that has the name of a
    // model cannot be selected by that bare name.
    if (has("pcr_indel_model")) {
        const char* t = text("pcr_indel_model") ? text("pcr_indel_model") : "";
        const char* models[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
        bool known = false;
        for (int m = 0; m < 4; ++m)
            if (strcasecmp(t, models[m]) == 0) {
                smallParam.pcr_indel_model = m;
                known = true;
            }
        if (!known) {
            if (!fileExists(t)) throw InvalidArgument(n + ": invalid PCR indel model " + t);
            smallParam.pcr_indel_model_file = t;
        }
    }
    // Adds to the parameters already present, separated by a comma, instead of replacing them.
    if (has("phmm_param") && text("phmm_param")) {
        if (!smallParam.phmm_param.empty()) smallParam.phmm_param += ",";
        smallParam.phmm_param += text("phmm_param");
    }
    flagOpt("phasing", smallParam.phasing);
    intOpt("phmm_chunk_size", smallParam.phmm_chunk_size, 0, INT_MAX);
    intOpt("prune_factor", smallParam.prune_factor, 0, INT_MAX);
    dblOpt("prune_init_err", smallParam.prune_init_err, 0, 1);
    // The two LOD limits may be negative, unlike the other numeric options here.
    dblOpt("prune_min_lod", smallParam.prune_min_lod, -20, 200);
    dblOpt("prune_min_seed_lod", smallParam.prune_min_seed_lod, -20, 200);
    intOpt("prune_max_variants", smallParam.prune_max_variants, 0, INT_MAX);
    intOpt("assemble_mode", smallParam.assemble_mode, 0, INT_MAX);
    intOpt("resample_depth", smallParam.resample_depth, 0, INT_MAX);
    intOpt("resample_read_len", smallParam.resample_read_len, 0, INT_MAX);
    intOpt("fg_min_base_qual", smallParam.fg_min_base_qual, 0, 255);
    intOpt("fg_min_depth", smallParam.fg_min_depth, 0, INT_MAX);
    intOpt("fg_min_indel_support", smallParam.fg_min_indel_support, 0, INT_MAX);
    dblOpt("fg_min_indel_ratio", smallParam.fg_min_indel_ratio, 0, 1);
    intOpt("fg_min_snp_support", smallParam.fg_min_snp_support, 0, INT_MAX);
    dblOpt("fg_min_snp_ratio", smallParam.fg_min_snp_ratio, 0, 1);
    intOpt("fg_min_scaffold_support", smallParam.fg_min_scaffold_support, 0, INT_MAX);
    intOpt("fg_max_haplotype", smallParam.fg_max_haplotype, 0, INT_MAX);
    flagOpt("fg_extend_softclip", smallParam.fg_extend_softclip);
    intOpt("fg_extend_softclip_thresh", smallParam.fg_extend_softclip_thresh, 0, INT_MAX);
    // The contigs are compared with the reference here, so a mismatched file stops the run while
    // options are parsed. The check is skipped for an empty name or when there is no reference.
    if (has("dbsnp")) {
        inputs.dbsnp = text("dbsnp") ? text("dbsnp") : "";
        if (!inputs.dbsnp.empty() && ctx->reference && !checkVcfContigs(ctx->reference, inputs.dbsnp.c_str(), false))
            throw InvalidArgument(n + ": Contigs in vcf " + inputs.dbsnp + " are not compatible with reference");
    }
    // The target is a list, but optionTable holds one value per key, so a repeated cosmic or pon
    // option contributes its last value.
    if (has("cosmic") && text("cosmic")) inputs.cosmic.push_back(text("cosmic"));
    if (has("pon") && text("pon")) inputs.pon.push_back(text("pon"));
    fltOpt("min_init_tumor_lod", smallParam.min_init_tumor_lod, 0, DBL_MAX);
    dblOpt("min_init_normal_lod", smallParam.min_init_normal_lod, 0, DBL_MAX);
    fltOpt("min_tumor_lod", smallParam.min_tumor_lod, 0, DBL_MAX);
    dblOpt("min_normal_lod", smallParam.min_normal_lod, 0, DBL_MAX);
    fltOpt("min_dbsnp_normal_lod", smallParam.min_dbsnp_normal_lod, 0, DBL_MAX);
    intOpt("max_normal_alt_cnt", smallParam.max_normal_alt_cnt, 0, INT_MAX);
    intOpt("max_normal_alt_qsum", smallParam.max_normal_alt_qsum, 0, INT_MAX);
    dblOpt("max_normal_alt_frac", smallParam.max_normal_alt_frac, 0, 1);
    dblOpt("tumor_contamination_frac", smallParam.tumor_contamination_frac, 0, 1);
    dblOpt("normal_contamination_frac", smallParam.normal_contamination_frac, 0, 1);
    intOpt("contamination_downsample_mode", smallParam.contamination_downsample_mode, 0, INT_MAX);
    // A leading '+' extends the current list, other text replaces it. If the list is {10, 25},
    // "+35" gives {10, 25, 35} and "35" gives {35}. An empty value leaves an empty list.
    if (has("kmer_sizes")) {
        const std::string t = text("kmer_sizes") ? text("kmer_sizes") : "";
        std::vector<int> list;
        size_t from = 0;
        if (!t.empty() && t[0] == '+') {
            list = smallParam.kmer_sizes;
            from = 1;
        }
        // Each number must be followed by a comma or the end of the text. "10,,25" throws because
        // no digits are found at the second comma, while "10," passes since nothing follows the
        // comma. Base 0 also accepts hexadecimal, so "0x19" is 25.
        while (from < t.size()) {
            char* end = nullptr;
            // strtol sets errno on overflow but does not clear it on success, so an old value
            // would look like a failure.
            errno = 0;
            const long k = strtol(t.c_str() + from, &end, 0);
            const size_t stop = (size_t)(end - t.c_str());
            if (stop == from || errno || k < INT_MIN || k > INT_MAX || (stop < t.size() && t[stop] != ','))
                throw InvalidArgument(n + ": kmer size list " + t);
            list.push_back((int)k);
            from = stop + 1;
        }
        // Assigned after the whole text has been parsed, so a malformed list leaves the previous
        // sizes in place.
        smallParam.kmer_sizes = list;
    }
    if (has("min_map_qual")) {
        const int q = parseIntOption(text("min_map_qual"), "min_map_qual", n, 0, 255);
        for (int& m : smallParam.min_map_qual) m = q;
    }
    flagOpt("no_mapq_cap", smallParam.no_mapq_cap);
    flagOpt("ignore_normal_lod_loc", smallParam.ignore_normal_lod_loc);
    flagOpt("filter_str_contraction", smallParam.filter_str_contraction);
    dblOpt("max_error_per_read", smallParam.max_error_per_read, 0, DBL_MAX);
    flagOpt("clip_by_minbq", smallParam.clip_by_minbq);
    // Must come after the clip_by_minbq option: primer trimming needs that field at 1 and
    // overrides an explicit 0.
    if (has("trim_primer")) {
        smallParam.trim_primer = text("trim_primer") ? text("trim_primer") : "";
        smallParam.clip_by_minbq = 1;
    }
    dblOpt("min_normalLOD_active", smallParam.min_normalLOD_active, 0, DBL_MAX);
    intOpt("max_normalAlt_active", smallParam.max_normalAlt_active, 0, INT_MAX);
    dblOpt("max_fisher_pv_active", smallParam.max_fisher_pv_active, 0, 1);
    if (has("area_info")) inputs.area_info = text("area_info") ? text("area_info") : "";
    if (has("bam_output")) inputs.bam_output = text("bam_output") ? text("bam_output") : "";
    // The value is optional in the option list, so the bare option arrives with a null pointer and
    // means 1.
    if (has("trim_adaptor")) smallParam.trim_adaptor = text("trim_adaptor") ? parseIntOption(text("trim_adaptor"), "trim_adaptor", n, 0, 1) : 1;
    if (has("trim_soft_clip")) smallParam.trim_soft_clip = 1;
    intOpt("keep_overlap", smallParam.keep_overlap, 0, INT_MAX);
    int v = 0;
    // Like intOpt, for the int32_t fields of the SV part.
    auto svInt = [&](const char* k, int32_t& field, int lo, int hi) {
        if (has(k)) {
            v = parseIntOption(text(k), k, n, lo, hi);
            field = v;
        }
    };
    svInt("max_locus_gap", svParam.max_locus_gap, 0, INT_MAX);
    svInt("min_read_support", svParam.min_read_support, 0, INT_MAX);
    svInt("max_seq_padding", svParam.max_seq_padding, 0, INT_MAX);
    svInt("min_mut_len", svParam.min_mut_len, 0, INT_MAX);
    svInt("init_min_read_support", svParam.init_min_read_support, 0, INT_MAX);
    svInt("max_isize", svParam.max_isize, 0, INT_MAX);
    svInt("min_isize", svParam.min_isize, 0, INT_MAX);
    // Applied after min_map_qual, so the more specific option wins: --min_map_qual 20 with
    // --min_maq_sv 30 leaves 30 for the SV part and 20 for the small-variant part.
    svInt("min_maq_sv", svParam.min_maq_sv, 0, 255);
    // Comes last because it depends on the final syn_mode: mode 4 masks 1000 bases around each SV,
    // any other mode gets 0, which turns masking off in mergeOutputs. An explicit --sv_mask_ext is
    // left alone, 0 included.
    if (!svMaskExtGiven) svMaskExt = smallParam.syn_mode == 4 ? 1000 : 0;
}
