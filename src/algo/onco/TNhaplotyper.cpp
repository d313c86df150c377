// TNhaplotyper: options, the parameter block, the sample set-up, the VCF header, init / merge / close with the
// area-info table and the haplotype BAM, the process-wide tables and the registration.
#include "algo/onco/TNhaplotyper.h"

#include <strings.h>
#include <unistd.h>
#include <getopt.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionTable.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"
#include "base/Switches.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"

namespace tnhap {

// Rows run to 256, one past the largest value a byte can hold, so the filling loop must stay
// inclusive at both ends.
double qualModelTable[257][7];
// Maps a raw character to a base code: upper-case A, C, G and T give 0 to 3 and any other byte,
// lower case included, gives 4. Index it with an unsigned char, because a plain char may be
// negative.
uint8_t baseCodeTable[256];

// Fills both process-wide tables. finishSetup calls it for each algo it sets up, writing the same
// values each time and without a lock, so it has to run before any engine thread reads the tables.
// A merge run returns before that point and leaves them unfilled.
void fillQualModelTable() {
    for (int i = 0; i < 256; ++i) baseCodeTable[i] = 4;
    baseCodeTable[(unsigned char)'A'] = 0;
    baseCodeTable[(unsigned char)'C'] = 1;
    baseCodeTable[(unsigned char)'G'] = 2;
    baseCodeTable[(unsigned char)'T'] = 3;
    const double log2 = std::log10(2.0), log3 = std::log10(3.0);
    for (int q = 0; q <= 256; ++q) {
        // Phred scale to error probability: q = 30 gives e = 0.001, so row[0] is about -0.00043
        // and row[2] is -3 - 0.4771 = -3.4771.
        const double e = std::pow(10.0, -q / 10.0);
        double* row = qualModelTable[q];
        // At q = 0 the error is 1, so this logarithm and the one in row[6] are minus infinity
        // while row[3] and row[4] are 0. Readers of row 0 have to cope with that.
        row[0] = std::log10(1 - e);
        row[2] = -q / 10.0 - log3;
        // Half the match probability plus half the chance of one particular wrong base, added in
        // log space. For q = 10 that is 0.45 + 0.0167 = 0.4667, or about -0.331. It reads row[0],
        // which must be set first.
        row[1] = approxSumLog10(row[0] - log2, std::log10(e / 3) - log2);
        row[3] = 1 - e;
        row[4] = (1 - e) / 3;
        row[5] = e / 3;
        row[6] = std::log10(2 * (1 - e) / 3);
    }
}

}  // namespace tnhap

namespace {

// Each entry gives the name, whether a value follows (1) or not (0), a short letter and the help
// text; the null name ends the table. The constructor finds an option's name by its index here. A
// new entry also needs its own branch in applyOptions, whose chain has no final else and would
// pass over the name silently.
const Option kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)"},
    {"phasing", 1, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
    {"phmm_chunk_size", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"prune_factor", 1, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"assemble_mode", 1, 0, nullptr},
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
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"cosmic", 1, 0, "Cosmic file (the last one given is used)"},
    {"pon", 1, 0, "Panel-of-normal file (the last one given is used)"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", 1, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", 1, 0, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", 1, 0, nullptr},
    {"max_normal_alt_qsum", 1, 0, nullptr},
    {"max_normal_alt_frac", 1, 0, nullptr},
    {"min_tumor_allele_frac", 1, 0, nullptr},
    {"tumor_contamination_frac", 1, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", 1, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", 1, 0, nullptr},
    {"kmer_sizes", 1, 0, nullptr},
    {"min_map_qual", 1, 0, nullptr},
    {"no_mapq_cap", 1, 0, nullptr},
    {"ignore_normal_lod_loc", 1, 0, nullptr},
    {"filter_str_contraction", 1, 0, nullptr},
    {"filter_clustered_read_position", 1, 0, "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)"},
    {"min_pir_median", 1, 0, "Threshold of median read position for clustered \nread position filter (default: 10.)"},
    {"min_pir_mad", 1, 0, "Threshold of MAD read position for clustered read \nposition filter (default: 3.)"},
    {"filter_strand_bias", 1, 0, "Disable/enable strand bias filter: 0 or 1 (default: 0)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"output_original_names", 0, 0, nullptr},
    {"max_error_per_read", 1, 0, nullptr},
    {"clip_by_minbq", 1, 0, nullptr},
    {"filter_t_alt_frac", 1, 0, nullptr},
    {"min_normalLOD_active", 1, 0, nullptr},
    {"max_normalAlt_active", 1, 0, nullptr},
    {"area_info", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"bam_output", 1, 0, nullptr},
    {"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// One switch shared by all instances in the process, built on first call. finishSetup parses into
// it, so the last set-up algo's text is applied to the same object the others see.
tnhap::DebugSwitch& TNhaplotyper::debugSwitch() {
    static tnhap::DebugSwitch d;
    return d;
}

// Resets every field to its member initialiser first and only then adjusts the feature-graph
// values; in the other order the assignment would wipe the adjustments. Call it before
// applyOptions for the same reason.
void TNhaplotyper::Param::setDefaults() {
    *this = Param();
    fg.minBaseQuality = 15;
    fg.softClipScoreThreshold = -10;
    // Keeps the graph's mapping-quality limit equal to the general one, 20 by default. The
    // min_map_qual option likewise writes both fields.
    fg.minMappingQuality = min_map_qual;
}

// Parses in two stages: options are first gathered as text by name, then applyOptions converts
// them and checks the set-up. When usage was printed the constructor returns early, with no
// pair-HMM and no output path, and init does nothing in help mode.
TNhaplotyper::TNhaplotyper(const AlgoContext& c, int argc, char** argv) : VariantCallAlgo(c, argv[0]) {
    // Rebuilt from the algo's own arguments because this text goes into the program record of the
    // haplotype BAM header. Arguments are joined by single spaces without quoting.
    commandLine = ctx->command_line + " --algo";
    for (int i = 0; i < argc; ++i) {
        commandLine += ' ';
        commandLine += argv[i] ? argv[i] : "";
    }
    addCommandLineHeader(argc, argv);
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s [algo_options] output.vcf[.gz]\n\n", kOptions))
        return;
    try {
        OptionTable options(kOptions);
        // One value per name, so a repeated option keeps only its last value. The map also sorts
        // the names, so applyOptions sees them alphabetically, not in command-line order; no
        // branch there may rely on what the user typed first.
        std::map<std::string, std::string> gathered;
        int index = 0;
        for (int c2; (c2 = options.next(argc, argv, &index)) != -1;) {
            std::string opt;
            // An option with a short letter comes back as that letter, and a long-only one comes
            // back as 0 with its table position in index. Giving another entry a letter needs a
            // matching case here, or it ends in the exception below.
            if (c2 == 'd')
                opt = "dbsnp";
            else if (c2 == 0)
                opt = options.entry((size_t)index).name;
            else
                throw InvalidArgument(name + ": unknown option ");
            // This name is in the table, so parsing accepts it, but it is refused here with an
            // "Invalid argument" message on standard error before the exception.
            if (opt == "output_original_names") {
                errno = EINVAL;
                perror(opt.c_str());
                throw InvalidArgument(name + ": unknown option");
            }
            // Options without a value, such as merge, have a null optarg; they are stored with an
            // empty text and their presence alone counts.
            gathered[opt] = optarg ? optarg : "";
        }
        param.setDefaults();
        // Parsing has advanced optind to the first argument that is not an option, so the rest are
        // the output file and, in a merge run, the partial files.
        applyOptions(gathered, argc - optind, argv + optind);
        // Comes after applyOptions, which knows by now whether this is a merge run and has refused
        // a null ctx->reads through finishSetup. The writer is only constructed here; init opens
        // the file.
        if (!mergeMode && !bamOutputPath.empty()) {
            const ReadFileHeader* input = ctx->reads->getHeader();
            BamHeaderSpec spec(input);
            spec.addProgram("tessarin-" + name, commandLine, "");
            bamWriter = new HapBamWriter(*input, spec, std::map<std::string, std::string>());
        }
    } catch (...) {
        // A constructor that throws never gets its destructor run, so the raw owning pointers set
        // so far are freed by hand. Any further raw resource acquired inside the try block has to
        // be released here too.
        delete bamWriter;
        bamWriter = nullptr;
        delete hmm;
        hmm = nullptr;
        throw;
    }
}

// Converts the gathered texts into param and the path members, then interprets the positional
// arguments. Param must already hold its defaults, since an option that was not given leaves its
// field untouched. In a normal run it ends with finishSetup, so a return means the algo is ready
// for init.
void TNhaplotyper::applyOptions(const std::map<std::string, std::string>& options, int positional, char** args) {
    Param& p = param;
    const char* owner = name.c_str();
    auto i32 = [&](const std::string& o, const std::string& v) {
        return OptionTable::parseInt(owner, o.c_str(), v.c_str(), INT_MIN, INT_MAX);
    };
    auto f64 = [&](const std::string& o, const std::string& v) {
        return OptionTable::parseDouble(owner, o.c_str(), v.c_str(), -DBL_MAX, DBL_MAX);
    };
    auto f32 = [&](const std::string& o, const std::string& v) {
        return (float)OptionTable::parseDouble(owner, o.c_str(), v.c_str(), -FLT_MAX, FLT_MAX);
    };
    // Only the lowest bit of the number counts: 1 and 3 switch a filter on, 0 and 2 switch it off.
    // From the default 0x04, filter_strand_bias 1 gives 0x14, and filter_str_contraction 0 then
    // leaves 0x10. The other bits are kept.
    auto bit = [&](const std::string& o, const std::string& v, uint8_t b) {
        if (i32(o, v) & 1)
            p.filter_bits |= b;
        else
            p.filter_bits &= (uint8_t)~b;
    };
    for (const auto& [opt, v] : options) {
        if (opt == "min_base_qual" || opt == "fg_min_base_qual") {
            // The value used is this strtol result; the i32 call that follows is made for its
            // checks alone and its result is dropped.
            const long q = strtol(v.c_str(), nullptr, 10);
            (void)i32(opt, v);
            // The unsigned cast tests both ends at once: -1 becomes a huge number and fails just
            // as 256 does, leaving 0 to 255.
            if ((unsigned long)q > 255) throw InvalidArgument(name + ": invalid " + opt + " " + v);
            // The general option also sets the assembler's copy, so the two stay equal; the fg_
            // form changes the feature graph's limit alone.
            if (opt == "min_base_qual")
                p.min_base_qual = p.asm_min_base_qual = (int)q;
            else
                p.fg.minBaseQuality = (int)q;
        } else if (opt == "pcr_indel_model") {
            // A known model name is tried first, so a file with the same name is not looked at.
            // Any other text must be the path of an existing file, which finishSetup then prefers
            // over the model number. Empty text is refused.
            const int m = PairHMM::pcrModelIndex(v.c_str());
            if (m >= 0)
                p.pcr_indel_model = m;
            else if (!v.empty() && access(v.c_str(), F_OK) == 0)
                p.pcr_indel_model_file = v;
            else
                throw InvalidArgument(name + ": invalid PCR indel model " + v);
        } else if (opt == "phmm_param") {
            p.phmm_param = p.phmm_param.empty() ? v : p.phmm_param + "," + v;
        } else if (opt == "dbsnp") {
            dbsnpPath = v;
            if (!checkVcfContigs(ctx->reference, v.c_str(), false))
                throw InvalidArgument(name + ": Contigs in vcf " + v + " are not compatible with reference");
        } else if (opt == "cosmic") {
            // Replaces the list, so it holds at most one path even though init and listFiles loop
            // over it. The pon list is handled the same way.
            cosmicPaths.assign(1, v);
        } else if (opt == "pon") {
            ponPaths.assign(1, v);
        } else if (opt == "min_map_qual") {
            p.min_map_qual = p.fg.minMappingQuality = i32(opt, v);
        } else if (opt == "kmer_sizes") {
            const char* text = v.c_str();
            // The error message leaves out a leading plus sign, while the parser receives the text
            // with it.
            const char* shown = *text == '+' ? text + 1 : text;
            if (!Haplotyper::parseKmerSizes(text, p.kmer_sizes)) throw InvalidArgument(name + ": kmer size list " + shown);
            // A list that parses can still be unusable: it must hold at least one size and every
            // size must be 1 or more.
            bool bad = p.kmer_sizes.empty();
            for (int k : p.kmer_sizes) bad = bad || k < 1;
            if (bad) throw InvalidArgument(name + ": kmer size list " + shown);
        } else if (opt == "no_mapq_cap") {
            bit(opt, v, 1);
        } else if (opt == "ignore_normal_lod_loc") {
            bit(opt, v, 2);
        } else if (opt == "filter_str_contraction") {
            bit(opt, v, 4);
        } else if (opt == "filter_clustered_read_position") {
            bit(opt, v, 8);
        } else if (opt == "filter_strand_bias") {
            bit(opt, v, 16);
        } else if (opt == "detect_pon") {
            p.detect_pon = true;
        } else if (opt == "trim_soft_clip") {
            p.soft_clip_flags |= 1;
        } else if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "area_info") {
            areaInfoPath = v;
        } else if (opt == "bam_output") {
            bamOutputPath = v;
        } else if (opt == "read_flag_mask") {
            p.read_flag_mask = v;
        } else if (opt == "normal_sample") {
            normalSample = v;
        } else if (opt == "tumor_sample") {
            tumorSample = v;
        } else if (opt == "phasing") {
            p.phasing = i32(opt, v) != 0;
        } else if (opt == "clip_by_minbq") {
            p.clip_by_minbq = i32(opt, v) != 0;
        } else if (opt == "fg_extend_softclip") {
            // Only the value 1 switches this on, unlike phasing and clip_by_minbq, where any
            // non-zero number does.
            p.fg.extendSoftClips = i32(opt, v) == 1;
        } else if (opt == "fg_extend_softclip_thresh") {
            p.fg.softClipScoreThreshold = i32(opt, v);
        } else if (opt == "fg_min_depth") {
            p.fg.minDepth = i32(opt, v);
        } else if (opt == "fg_min_indel_support") {
            p.fg.minIndelSupport = i32(opt, v);
        } else if (opt == "fg_min_indel_ratio") {
            p.fg.minIndelRatio = f64(opt, v);
        } else if (opt == "fg_min_snp_support") {
            p.fg.minSnpSupport = i32(opt, v);
        } else if (opt == "fg_min_snp_ratio") {
            p.fg.minSnpRatio = f64(opt, v);
        } else if (opt == "fg_min_scaffold_support") {
            p.fg.minScaffoldSupport = i32(opt, v);
        } else if (opt == "fg_max_haplotype") {
            p.fg.maxHaplotypes = i32(opt, v);
        } else if (opt == "min_tumor_allele_frac") {
            p.min_tumor_allele_frac = f32(opt, v);
        } else if (opt == "min_init_tumor_lod") {
            p.min_init_tumor_lod = f32(opt, v);
        } else if (opt == "min_tumor_lod") {
            p.min_tumor_lod = f32(opt, v);
        } else if (opt == "min_dbsnp_normal_lod") {
            p.min_dbsnp_normal_lod = f32(opt, v);
        } else if (opt == "min_normal_lod") {
            p.min_normal_lod = f64(opt, v);
        } else if (opt == "min_pir_median") {
            p.min_pir_median = f64(opt, v);
        } else if (opt == "min_pir_mad") {
            p.min_pir_mad = f64(opt, v);
        } else if (opt == "min_strand_bias_lod") {
            p.min_strand_bias_lod = f32(opt, v);
        } else if (opt == "min_strand_bias_power") {
            p.min_strand_bias_power = f32(opt, v);
        } else if (opt == "max_normal_alt_cnt") {
            p.max_normal_alt_cnt = i32(opt, v);
        } else if (opt == "max_normal_alt_frac") {
            p.max_normal_alt_frac = f64(opt, v);
        } else if (opt == "max_normal_alt_qsum") {
            p.max_normal_alt_qsum = i32(opt, v);
        } else if (opt == "min_init_normal_lod") {
            p.min_init_normal_lod = f64(opt, v);
        } else if (opt == "tumor_contamination_frac") {
            p.tumor_contamination_frac = f64(opt, v);
        } else if (opt == "normal_contamination_frac") {
            p.normal_contamination_frac = f64(opt, v);
        } else if (opt == "contamination_downsample_mode") {
            p.contamination_downsample_mode = i32(opt, v);
        } else if (opt == "min_normalLOD_active") {
            p.min_normalLOD_active = f64(opt, v);
        } else if (opt == "max_normalAlt_active") {
            p.max_normalAlt_active = i32(opt, v);
        } else if (opt == "prune_factor") {
            p.prune_factor = i32(opt, v);
        } else if (opt == "phmm_chunk_size") {
            p.phmm_chunk_size = i32(opt, v);
        } else if (opt == "assemble_mode") {
            p.assemble_mode = i32(opt, v);
        } else if (opt == "resample_depth") {
            p.resample_depth = i32(opt, v);
        } else if (opt == "resample_read_len") {
            // The one integer option here with a lower bound of its own: the accepted range starts
            // at 1 instead of INT_MIN.
            p.resample_read_len = OptionTable::parseInt(owner, opt.c_str(), v.c_str(), 1, INT_MAX);
        } else if (opt == "max_error_per_read") {
            p.max_error_per_read = f64(opt, v);
        } else if (opt == "filter_t_alt_frac") {
            p.filter_t_alt_frac = f64(opt, v);
        }
    }
    // The first positional argument is the output in both modes. With --merge, "out.vcf a b" gives
    // positional = 3, so a and b go to takePartialFiles with a count of 2; without it the same
    // line is refused.
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
    output = args[0];
    // A merge run returns before finishSetup, so it needs neither reference nor reads and has no
    // pair-HMM, power table or sample indices.
    if (mergeMode) {
        // The merge run has no read header for a haplotype BAM.
        if (!bamOutputPath.empty()) throw InvalidArgument(name + ": bam_output is not supported with --merge");
        takePartialFiles(positional - 1, args + 1);
        return;
    }
    finishSetup();
}

// Builds what a calling run needs once all options are known. Order matters: the inputs are
// checked before they are used, the samples are assigned before the pair-HMM, which takes the
// normal index, and the model exists before its parameters are set.
void TNhaplotyper::finishSetup() {
    Param& p = param;
    if (!p.read_flag_mask.empty())
        p.read_flags_dropped = parseReadFlagMask(p.read_flags_dropped, p.read_flag_mask.c_str(), p.read_flags_fixed);
    if (!ctx->reference && !ctx->reads)
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    tnhap::fillQualModelTable();
    // Takes the strand-bias threshold from the options, so a later change to
    // param.min_strand_bias_lod would not reach the table.
    powerTable.init(p.power_table_depth, p.power_error_rate, 0.0, p.min_strand_bias_lod, 0.0);
    const StartupSwitches& sw = startupSwitches();
    if (sw.dbgloc) debugSwitch().parse(sw.dbgloc->c_str());

    // Settles the sample names and their indices among the input samples. Later code reads a
    // negative normalIndex as a run without a normal sample.
    tnhap2::assignTumorNormal(name, ctx->reads->samples(), p.detect_pon, tumorSample, normalSample, tumorIndex,
                              normalIndex);

    hmm = p.pcr_indel_model_file.empty() ? new PairHMM(p.pcr_indel_model, normalIndex)
                                         : new PairHMM(p.pcr_indel_model_file.c_str(), normalIndex);
    // Set before the user's phmm_param text, so that an explicit entry for the same key is applied
    // after this one.
    if (p.no_mapq_cap()) hmm->setParams({{"tumor:mapQualCap", 60.0}});
    std::map<std::string, double> values;
    if (!p.phmm_param.empty() && !Haplotyper::parsePhmmParam(p.phmm_param, values))
        throw InvalidArgument(name + ": invalid phmm_param format " + p.phmm_param);
    if (!hmm->setParams(values)) throw InvalidArgument(name + ": invalid phmm_param settings " + p.phmm_param);
    emitMode = 0;
    // Takes these annotations out of this caller's INFO set; the ones it wants are added in
    // addVcfHeaderLines, which init runs later.
    for (const char* k : {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum",
                          "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"})
        removeInfoAnnotation(k);
}

// Also cleans up after a run that stopped early. Pointers that were never set are null, and
// deleting null does nothing.
TNhaplotyper::~TNhaplotyper() {
    if (bamWriter) {
        // An exception leaving a destructor would end the program, so a failing close is swallowed
        // here. Only a call to close() reports such an error.
        try {
            if (bamWriter->writer) bamWriter->close();
        } catch (...) {
        }
    }
    delete bamWriter;
    delete hmm;
    delete dbsnpCache;
    for (VCFCache* c : cosmicCaches) delete c;
    for (VCFCache* c : ponCaches) delete c;
    // close() clears this pointer before closing the file, so it is still set only when close()
    // did not get that far.
    if (areaInfoFile) fclose(areaInfoFile);
}

// Loads the known-site caches, builds the header and opens the outputs, all before engines start.
// The normal path calls Algo::init directly and sets up its own writer, while a merge run leaves
// everything to VariantCallAlgo::init.
void TNhaplotyper::init() {
    if (ctx->mode == AlgoContext::kHelp) return;
    if (mergeMode) {
        VariantCallAlgo::init();  // the partial files' merge
        return;
    }
    // The mode constants are bit positions, hence the shifts; existing bits in modes are kept.
    modes |= (1u << AlgoContext::kShardedTraversal) | (1u << AlgoContext::kNonTraversal);
    Algo::init();
    setLog10CacheSize(5);
    if (!dbsnpPath.empty()) dbsnpCache = new VCFCache(dbsnpPath);
    for (const std::string& path : cosmicPaths) cosmicCaches.push_back(new VCFCache(path));
    for (const std::string& path : ponPaths) ponCaches.push_back(new VCFCache(path));
    // Must precede initAnnotators and writeHeader: it registers the annotation names and fills the
    // samples and header lines, and what is added after the header is written would not appear in
    // the file.
    addVcfHeaderLines();
    initAnnotators();
    GenomeIndex::Param ip = VCFWriter::defaultParam();
    ip.noOptimize = ctx->mode == AlgoContext::kShardedTraversal;
    ip.wideBins = false;
    // Held by the smart pointer until open succeeds, so a throwing open does not leak the writer;
    // release then hands it to the member.
    std::unique_ptr<GVCFWriter> w(new GVCFWriter(name, ip));
    w->open(output);
    writer = w.release();
    auto byAssembly = header.getContigsByAssembly();
    // Uses the contigs of the first assembly group only, and only when there is one and the writer
    // keeps an index.
    if (!byAssembly.empty() && writer->getIndex()) writer->getIndex()->setContigs(byAssembly.begin()->second);
    writer->writeHeader(header);
    // The column line is written once here; the engines' temporary tables are later copied behind
    // it byte for byte by merge.
    if (!areaInfoPath.empty()) {
        areaInfoFile = OutputFiles::openOutput(areaInfoPath, "w");
        if (!areaInfoFile) throw RuntimeError(name + ": failed to create area info file.");
        if (fputs("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio"
                  "\tentropy\thap_cnt\tphase_span\n",
                  areaInfoFile) < 0)
            throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), areaInfoPath.c_str(),
                                           strerror(errno)));
    }
    if (bamWriter) bamWriter->open(bamOutputPath.c_str());
}

// Declares the filters, fields and sample columns of the output. Besides the header it sets the
// maps between input samples and columns, so it is needed even where the header text itself is of
// no interest. Optional filters get their lines only when switched on.
void TNhaplotyper::addVcfHeaderLines() {
    static const char* const kFilters[][2] = {
        {"PASS", "Accept as a confident somatic mutation"},
        {"alt_allele_in_normal", "Evidence seen in the normal sample"},
        {"clustered_events", "Clustered events observed in the tumor"},
        {"germline_risk", "Evidence indicates this site is germline, not somatic"},
        {"homologous_mapping_event", "More than three events were observed in the tumor"},
        {"multi_event_alt_allele_in_normal", "Multiple events observed in tumor and normal"},
        {"panel_of_normals", "Seen in at least 2 samples in the panel of normals"},
        {"str_contraction", "Site filtered due to contraction of short tandem repeat region"},
        {"t_lod_fstar", "Tumor does not meet likelihood threshold"},
        {"triallelic_site", "Site filtered because more than two alt alleles pass tumor LOD"},
        {"low_t_alt_frac", "Site filtered due to low alt allele fraction"},
    };
    // VCF requires Description text in double quotes, and the calls below pass the quotes as part
    // of the value.
    auto quoted = [](const char* s) { return std::string("\"") + s + "\""; };
    for (const auto& f : kFilters) header.addItem("FILTER", f[0], "Description", quoted(f[1]).c_str(), (const char*)nullptr);
    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    header.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    for (const char* k : {"GQ", "GT", "PL"}) header.addStandardFormat(k);
    static const char* const kInfo[][4] = {
        {"DB", "0", "Flag", "dbSNP Membership"},
        {"ECNT", "1", "Integer", "Number of events in this haplotype"},
        {"HCNT", "1", "Integer", "Number of haplotypes that support this variant"},
        {"MAX_ED", "1", "Integer", "Maximum distance between events in this active region"},
        {"MIN_ED", "1", "Integer", "Minimum distance between events in this active region"},
        {"NLOD", "1", "Float", "Normal LOD score"},
        {"PON", "1", "Integer", "Count from Panel of Normals"},
        {"TLOD", "1", "Float", "Tumor LOD score"},
    };
    for (const auto& i : kInfo) header.addInfo(i[0], i[1], i[2], quoted(i[3]).c_str());
    for (const char* k : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"}) addFormatAnnotation(k);
    for (const char* k : {"RPA", "RU", "STR"}) addInfoAnnotation(k);
    // Phasing off removes the two fields explicitly, so they are absent even if they had been
    // added to the set before.
    for (const char* k : {"PID", "PGT"}) {
        if (param.phasing)
            addFormatAnnotation(k);
        else
            removeFormatAnnotation(k);
    }
    samples.clear();
    sampleIds.clear();
    const size_t nInputs = ctx->reads ? ctx->reads->samples().size() : 0;
    // Input sample index to output column, with -1 for a sample that is not written; sampleIds
    // holds the reverse. For inputs X, T, N with tumor 1 and normal 2, sampleIndex becomes {-1, 0,
    // 1} and sampleIds {1, 2}.
    sampleIndex.assign(nInputs, -1);
    auto column = [&](const std::string& s, int idx) {
        // The current size is the new column's number, so this has to come before the push_back.
        if (idx >= 0 && (size_t)idx < sampleIndex.size()) sampleIndex[(size_t)idx] = (int)samples.size();
        samples.push_back(s);
        sampleIds.push_back(idx);
    };
    // The tumor is column 0 and the normal, when there is one, column 1, whatever their order in
    // the input.
    column(tumorSample, tumorIndex);
    if (normalIndex >= 0) column(normalSample, normalIndex);
    header.samples.clear();
    for (const std::string& s : samples) header.addSample(s.c_str());
    if (param.filter_clustered_read_position()) {
        header.addItem("FILTER", "clustered_read_position", "Description",
                       "\"Evidence for somatic variant clusters near the ends of reads\"", (const char*)nullptr);
        for (const char* k : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            addInfoAnnotation(k);
    }
    if (param.filter_strand_bias()) {
        header.addItem("FILTER", "strand_artifact", "Description",
                       "\"Evidence for alt allele comes from one read direction only\"", (const char*)nullptr);
        header.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
        header.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
        header.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
        header.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
    }
}

// Takes ownership of the result and adds one piece to each output. The table rows land in the
// order of the merge calls. The cast relies on the result coming from this class's engine.
void TNhaplotyper::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    VariantCallAlgo::Result* vcf = r->vcf;
    // Detached before the base merge receives it; otherwise Result's destructor would delete the
    // same object again.
    r->vcf = nullptr;
    VariantCallAlgo::merge(shard, vcf);
    if (bamWriter && !r->bamTemp.empty()) bamWriter->merge(r->bamTemp.c_str());
    if (areaInfoFile && !r->areaInfoTemp.empty()) {
        FILE* in = fopen(r->areaInfoTemp.c_str(), "r");
        if (!in) {
            perror(r->areaInfoTemp.c_str());
            throw RuntimeError(name + ": failed to open temp file");
        }
        char buf[16384];
        size_t n;
        bool ok = true;
        int err = 0;
        // Copies in blocks: 40000 bytes go as 16384, 16384 and 7232. A short write ends the loop,
        // and errno is saved at once because fclose and unlink may change it.
        while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) {
            if (fwrite(buf, 1, n, areaInfoFile) != n) {
                ok = false;
                err = errno;
            }
        }
        fclose(in);
        // The temporary file is removed whether or not the copy worked, before the error is
        // thrown.
        unlink(r->areaInfoTemp.c_str());
        if (!ok)
            throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(),
                                           r->areaInfoTemp.c_str(), strerror(err)));
    }
}

// Finishes the VCF, then the table, then the BAM. If one step throws, the later ones are left to
// the destructor, which reports nothing.
void TNhaplotyper::close() {
    VariantCallAlgo::close();
    if (areaInfoFile) {
        FILE* f = areaInfoFile;
        // Cleared before anything below can throw, so the destructor cannot close the same file
        // twice.
        areaInfoFile = nullptr;
        // Writes are buffered, so a full disk may show up only at this flush; ferror also catches
        // a failure from an earlier write.
        const bool ok = fflush(f) == 0 && !ferror(f);
        // Saved because fclose may overwrite errno. The message uses this value when the flush
        // check failed and the errno of fclose otherwise.
        const int err = errno;
        if (fclose(f) != 0 || !ok)
            throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), areaInfoPath.c_str(),
                                           strerror(ok ? errno : err)));
    }
    // The inner writer is null when the BAM was never opened, and then there is nothing to finish.
    if (bamWriter && bamWriter->writer) bamWriter->close();
}

// Reports the paths this run writes and reads, leaving out those not set. An output of "-" is not
// listed as a file.
void TNhaplotyper::listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const {
    if (!output.empty() && output != "-") outputs.push_back(output);
    if (!areaInfoPath.empty()) outputs.push_back(areaInfoPath);
    if (!bamOutputPath.empty()) outputs.push_back(bamOutputPath);
    if (!dbsnpPath.empty()) inputs.push_back(dbsnpPath);
    for (const std::string& p : cosmicPaths) inputs.push_back(p);
    for (const std::string& p : ponPaths) inputs.push_back(p);
}

// Frees the VCF part only if merge never took it; after merge the pointer is null.
TNhaplotyper::Result::~Result() { delete vcf; }

// The engine gets a reference to this algo and keeps a pointer to its owner, so the algo must
// outlive its engines.
Algo::Engine* TNhaplotyper::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

namespace {
// A namespace-scope object, so its constructor runs during static initialisation with no explicit
// call.
TemplateAlgoBuilder<TNhaplotyper> tnhapBuilder("TNhaplotyper", "TNhaplotyper");
}  // namespace
