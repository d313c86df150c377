// TNhaplotyper2 and Somavane2: options, the parameter block, the sample set-up, the annotation keys, the VCF
// header, init / merge / close with the statistics file, the debug switch and the registrations.
#include "algo/onco/TNhaplotyper2.h"

#include <strings.h>
#include <sys/stat.h>
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/AlgoReadCache.h"
#include "algo/OptionTable.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/MathUtil.h"
#include "base/OutputFiles.h"
#include "base/Switches.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/FAHandle.h"

namespace {

Logger logger("TNhaplotyper2");

// The options of both algos in table order; `somavane` rows only in Somavane2, `tn` rows only in TNhaplotyper2.
struct OptionRow {
    Option option;
    int only;  // 0 both, 1 TNhaplotyper2, 2 Somavane2
};

// Rows carry the option name, whether it takes a value (1 required, 0 none, 2 optional), and the
// help text. A new option needs a row here and a matching branch in parseOptions, whose chain has
// no final else, so a name without a branch would be accepted and then ignored. call_pon_sites
// appears twice so that each algo sees one row with its own help wording.
const OptionRow kRows[] = {
    {{"min_base_qual", 1, 0, "Minimum base quality to consider (default: 10)"}, 0},
    {{"pcr_indel_model", 1, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"}, 0},
    {{"phasing", 1, 0, nullptr}, 0},
    {{"phmm_chunk_size", 1, 0, nullptr}, 0},
    {{"phmm_param", 1, 0, nullptr}, 0},
    {{"prune_factor", 1, 0, "Pruning factor in the kmer graph. 0 means adaptive \npruning (default: 0)"}, 0},
    {{"assemble_mode", 1, 0, nullptr}, 0},
    {{"resample_depth", 1, 0, nullptr}, 0},
    {{"resample_read_len", 1, 0, nullptr}, 0},
    {{"fg_min_base_qual", 1, 0, nullptr}, 0},
    {{"fg_min_depth", 1, 0, nullptr}, 0},
    {{"fg_min_indel_support", 1, 0, nullptr}, 0},
    {{"fg_min_indel_ratio", 1, 0, nullptr}, 0},
    {{"fg_min_snp_support", 1, 0, nullptr}, 0},
    {{"fg_min_snp_ratio", 1, 0, nullptr}, 0},
    {{"fg_min_scaffold_support", 1, 0, nullptr}, 0},
    {{"fg_max_haplotype", 1, 0, nullptr}, 0},
    {{"fg_extend_softclip", 1, 0, nullptr}, 0},
    {{"fg_extend_softclip_thresh", 1, 0, nullptr}, 0},
    {{"normal_sample", 1, 0, "Normal sample name"}, 0},
    {{"tumor_sample", 1, 0, "Tumor sample name"}, 0},
    {{"germline_vcf", 1, 0, "Germline VCF file contains allele frequency"}, 0},
    {{"default_af", 1, 0, "Default allele frequency if allele is not found in germline vcf\n(default: 1e-6 for tumor-normal, 5e-8 for tumor-only)"}, 0},
    {{"max_germline_af", 1, 0, "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)"}, 0},
    {{"pon", 1, 0, "Panel-of-normal file"}, 0},
    {{"call_pon_sites", 0, 0, "Call candidates even in the PoN"}, 1},
    {{"call_pon_sites", 0, 0, "Whether to call candidates even in the PoN"}, 2},
    {{"detect_pon", 0, 0, nullptr}, 0},
    {{"min_init_tumor_lod", 1, 0, "Minimum tumorLOD for candidate selection (default: 2.0)"}, 0},
    {{"min_normal_lod", 1, 0, "Minimum normalLOD (default: 2.2)"}, 0},
    {{"min_tumor_lod", 1, 0, "Minimum tumorLOD to emit (default: 3.0)"}, 0},
    {{"tumor_contamination_frac", 1, 0, nullptr}, 0},
    {{"normal_contamination_frac", 1, 0, nullptr}, 0},
    {{"contamination_downsample_mode", 1, 0, nullptr}, 0},
    {{"kmer_sizes", 1, 0, nullptr}, 0},
    {{"min_map_qual", 1, 0, nullptr}, 0},
    {{"max_error_per_read", 1, 0, nullptr}, 0},
    {{"max_mnp_distance", 1, 0, nullptr}, 0},
    {{"independent_mates", 1, 0, nullptr}, 0},
    {{"merge", 0, 0, nullptr}, 0},
    {{"read_flag_mask", 1, 0, nullptr}, 0},
    {{"bam_output", 1, 0, nullptr}, 0},
    {{"trim_adaptor", 2, 0, "Disable/enable adaptor trimming: 0 or 1 (default: 1)"}, 2},
    {{"trim_soft_clip", 0, 0, "Trim off soft-clipped bases"}, 0},
    {{"prune_init_err", 1, 0, nullptr}, 0},
    {{"prune_min_lod", 1, 0, nullptr}, 0},
    {{"prune_min_seed_lod", 1, 0, nullptr}, 0},
    {{"prune_max_variants", 1, 0, nullptr}, 0},
    {{"callable_depth", 1, 0, "Minimum depth to be considered callable for output \nstatistics (default 10)"}, 0},
    {{"trim_itr_errors", 1, 0, nullptr}, 0},
    {{"given", 1, 0, "Call the variants given in a vcf file, in addition to others"}, 0},
    {{"given_include_all", 1, 0, nullptr}, 0},
    {{"call_germline_sites", 0, 0, "Call candidates even at germline sites"}, 1},
    {{"min_read_len", 1, 0, nullptr}, 1},
    {{"local_prune", 1, 0, nullptr}, 2},
    {{"max_region_size", 1, 0, nullptr}, 2},
    {{"region_extension", 1, 0, nullptr}, 2},
    {{"expect_dcov_MK", 1, 0, nullptr}, 2},
};

// Builds the table for one algo by keeping the shared rows and those marked for it, in kRows
// order. The row of null and zero fields at the end marks the end of the table for readers that
// get just a bare pointer from data().
std::vector<Option> optionTable(bool somavane) {
    std::vector<Option> out;
    for (const OptionRow& r : kRows)
        if (r.only == 0 || r.only == (somavane ? 2 : 1)) out.push_back(r.option);
    out.push_back(Option{nullptr, 0, 0, nullptr});
    return out;
}

// Text that does not start with a number gives 0 and trailing characters are ignored, so "12x"
// reads as 12 and "yes" as 0. Switches tested with decimal(v) != 0 therefore need a number to be
// turned on.
int decimal(const std::string& v) { return (int)strtol(v.c_str(), nullptr, 10); }
double real(const std::string& v) { return strtod(v.c_str(), nullptr); }

bool existsOnDisk(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- debug switch -------------------------------------------------------------------------------------------

void tnhap2::DebugSwitch::parse(const char* text) {
    // The text is a comma-separated list of regions with an optional "#level" at the end, and
    // every call replaces the previous state. "chr1:100-200,chr2#3" is cut at the hash, giving
    // level 3 and the two items before it. "#2" leaves no regions, which levelAt takes as level 2
    // everywhere, and null or empty text gives level 1 everywhere.
    regions.clear();
    texts.clear();
    level = 1;
    std::string all(text ? text : "");
    const size_t hash = all.find('#');
    // The level must be read before the resize, which cuts the hash and everything after it off
    // the string so that the loop below sees just the region list.
    if (hash != std::string::npos) {
        level = (int)strtol(all.c_str() + hash + 1, nullptr, 10);
        all.resize(hash);
    }
    size_t p = 0;
    // For the last item comma is set to the end of the string, so p becomes size + 1 and the loop
    // stops. Empty items, such as those from ",," or a trailing comma, are skipped.
    while (p <= all.size()) {
        size_t comma = all.find(',', p);
        if (comma == std::string::npos) comma = all.size();
        std::string item = all.substr(p, comma - p);
        p = comma + 1;
        if (item.empty()) continue;
        RegionSpec r;
        // The star is handled without RegionSpec::parse and keeps a literal as its contig name,
        // which levelAt looks for to match any contig.
        if (item == "*") {
            r.contig = "*";
            r.start = 0;
            r.end = RegionSpec::WHOLE_CONTIG_END;
            regions.push_back(r);
            continue;
        }
        // The item is stored first and parsed in place, from the stored copy's own buffer rather
        // than from the temporary item. If parsing fails the copy is removed again, so a malformed
        // item is dropped without an error.
        texts.push_back(item);
        if (RegionSpec::parse(r, &texts.back()[0]))
            regions.push_back(r);
        else
            texts.pop_back();
    }
}

// Maps the sample names of the input to a tumor index and an optional normal index, and throws
// unless every sample ends up in one of the two roles. Indexes that are already set on entry are
// kept and their samples skipped. With samples T and N, tumor name T and no normal name, T gets
// index 0 and N is surplus, so the call is refused.
void tnhap2::assignTumorNormal(const std::string& algo, const std::vector<const char*>& samples, bool detectPon,
                               std::string& tumorSample, const std::string& normalSample, int& tumorIndex,
                               int& normalIndex) {
    bool surplus = false;
    for (size_t i = 0; i < samples.size(); ++i) {
        const int idx = (int)i;
        if (idx == tumorIndex || idx == normalIndex) continue;
        const std::string sm = samples[i] ? samples[i] : "";
        // In this mode names are not compared: the one sample without a role becomes the tumor and
        // its name is written back to tumorSample for the caller. A second such sample throws.
        if (detectPon) {
            if (tumorIndex >= 0) throw InvalidArgument(algo + ": multiple tumor sample id");
            tumorIndex = idx;
            tumorSample = sm;
        } else if (!tumorSample.empty() && sm == tumorSample) {
            // A second sample with the tumor name would make the index ambiguous. The tumor name
            // is tested before the normal name, so if both names are equal the sample becomes the
            // tumor and the normal is reported as not present.
            if (tumorIndex >= 0) throw InvalidArgument(algo + ": multiple tumor sample id");
            tumorIndex = idx;
        } else if (!normalSample.empty() && sm == normalSample) {
            if (normalIndex >= 0) throw InvalidArgument(algo + ": multiple normal sample id");
            normalIndex = idx;
        } else {
            // Only noted here and thrown at the end, so that a misspelt tumor or normal name is
            // reported as missing rather than as an unused SM tag.
            surplus = true;
        }
    }
    if (tumorIndex < 0)
        throw InvalidArgument(algo + ": tumor sample SM tag \"" + tumorSample + "\" is not present in the bam file");
    if (!normalSample.empty() && normalIndex < 0)
        throw InvalidArgument(algo + ": normal sample SM tag \"" + normalSample + "\" is not present in the bam file");
    if (surplus) throw InvalidArgument(algo + ": the input bam file has SM tags that are not being used");
}

// Turns a plan number into the assemblers to run for a region of the given depth. Plans 1 and 4
// choose by depth: with resampleDepth 100, depth 99 selects kmer and depth 100 selects feature. An
// unknown plan returns the AssemblyPlan as it was constructed.
tnhap2::AssemblyPlan tnhap2::assemblyPlan(int plan, int assembleMode, int depth, int resampleDepth) {
    AssemblyPlan a;
    switch (plan) {
    case 0: a.kmer = true; break;
    case 1: a.kmer = depth < resampleDepth; a.feature = !a.kmer; break;
    case 2: a.feature = true; break;
    case 3: a.kmer = a.feature = true; break;
    case 4:
        a.kmer = depth < resampleDepth;
        a.feature = !a.kmer;
        // This can be set only when the kmer assembler was chosen by depth and assembleMode is
        // exactly 4, since it is compared as a whole value and not as a bit.
        a.featureWhenSingle = a.kmer && assembleMode == 4;
        break;
    default: break;
    }
    return a;
}

// Returns the debug level for a half-open interval, or 0 when regions are configured and none
// overlaps it. For a region from 100 to 200, the query 199 to 250 matches, while 200 to 300 does
// not because start < r.end fails.
int tnhap2::DebugSwitch::levelAt(const char* contig, uint32_t start, uint32_t end) const {
    // No regions means no restriction, so the level applies everywhere.
    if (regions.empty()) return level;
    for (const RegionSpec& r : regions) {
        if (strcmp(r.contig, "*") == 0) return level;
        if (contig && strcmp(r.contig, contig) == 0 && r.start < end && start < r.end) return level;
    }
    return 0;
}

// One switch per algo for the whole process, created on first use and shared by all its instances.
// Somavane2 has its own below, so the two can be set apart; the constructors pick which one debug
// points to.
tnhap2::DebugSwitch& TNhaplotyper2::tnDebug() {
    static DebugSwitch d;
    return d;
}

tnhap2::DebugSwitch& Somavane2::svDebug() {
    static DebugSwitch d;
    return d;
}

// ---- parameters ---------------------------------------------------------------------------------------------

void TNhaplotyper2::Param::setDefaults() { *this = Param(); }

// Empty text is valid and leaves values untouched, so setUp can call this whether or not
// phmm_param was given.
bool TNhaplotyper2::parsePhmmParam(const std::string& text, std::map<std::string, double>& values) {
    if (text.empty()) return true;
    return Haplotyper::parsePhmmParam(text, values);
}

// ---- construction -------------------------------------------------------------------------------------------

TNhaplotyper2::TNhaplotyper2(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    debug = &tnDebug();
    construct(argc, argv);
}

// somavane and debug must be set before construct runs, because the option table, the annotation
// choice, the option checks and setUp all read them.
TNhaplotyper2::TNhaplotyper2(const AlgoContext& ctx, int argc, char** argv, bool sv) : VariantCallAlgo(ctx, argv[0]) {
    somavane = sv;
    debug = sv ? &Somavane2::svDebug() : &tnDebug();
    construct(argc, argv);
}

Somavane2::Somavane2(const AlgoContext& ctx, int argc, char** argv) : TNhaplotyper2(ctx, argc, argv, true) {}

Somavane2::~Somavane2() = default;

// Does the whole set-up shared by both constructors: command line record, usage, option parsing,
// then the optional haplotype BAM writer. When printUsage returns true it stops early and nothing
// is parsed or allocated.
void TNhaplotyper2::construct(int argc, char** argv) {
    commandLine = ctx->command_line + " --algo";
    for (int i = 0; i < argc; ++i) {
        commandLine += ' ';
        commandLine += argv[i] ? argv[i] : "";
    }
    addCommandLineHeader(argc, argv);
    // The vector must stay alive while options is in use, as OptionTable is handed a pointer to
    // its storage.
    const std::vector<Option> table = optionTable(somavane);
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                   table.data()))
        return;
    try {
        OptionTable options(table.data());
        // Values are collected first and interpreted later by parseOptions. If an option is
        // repeated, the last value replaces the earlier one.
        std::map<std::string, std::string> gathered;
        int index = 0;
        for (int c; (c = options.next(argc, argv, &index)) != -1;) {
            if (c != 0) throw InvalidArgument(name + ": unknown option ");
            const Option& o = options.entry((size_t)index);
            // An optional value that was left out is stored as the marker "\x01". Without it a
            // bare --trim_adaptor would be an empty string, which decimal reads as 0, and would
            // switch trimming off instead of on.
            gathered[o.name] = optarg ? optarg : (o.has_arg == 2 ? "\x01" : "");
        }
        // Defaults have to be in place before parseOptions, which overwrites just the fields whose
        // options were given.
        param.setDefaults();
        trim_itr_errors = 1;
        selectAnnotations();
        parseOptions(gathered, argc - optind, argv + optind);
        // Tests bit 8 of assemble_mode, so 8 and 12 turn this on and 4 does not. It must follow
        // parseOptions, where the mode is read.
        trimmer_settings.expandAroundIndels = (param.assemble_mode & 8) != 0;
        // ctx->reads is non-null here, since parseOptions refuses bam_output together with --merge
        // and, without --merge, setUp throws when the bam input is missing. The writer is only
        // created now; init opens its file.
        if (!bam_output.empty()) {
            const ReadFileHeader* input = ctx->reads->getHeader();
            BamHeaderSpec spec(input);
            spec.addProgram("tessarin-" + name, commandLine, "");
            hapBam = new HapBamWriter(*input, spec, std::map<std::string, std::string>());
        }
    } catch (...) {
        // An exception that leaves a constructor means the destructor of this class will not run,
        // so the raw pointers that may have been allocated so far are freed here.
        delete hapBam;
        hapBam = nullptr;
        delete pairHmm;
        pairHmm = nullptr;
        throw;
    }
}

// Adjusts the annotation sets held by the base class. The order matters for SOR: it is removed for
// both algos and then added back for Somavane2, so swapping the two steps would lose it. MBQ,
// MFRL, MMQ and MPOS are kept as INFO keys and dropped as FORMAT keys.
void TNhaplotyper2::selectAnnotations() {
    for (const char* k : {"DP", "AS_SB_TABLE", "MBQ", "MFRL", "MMQ", "MPOS", "POPAF", "RPA", "RU", "STR"})
        addInfoAnnotation(k);
    for (const char* k : {"AS_FS", "FS", "AS_SOR", "SOR", "AC", "AF", "AN", "MLEAC", "MLEAF", "MQ", "MQ0", "QD",
                          "GERMQ", "BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum",
                          "InbreedingCoeff", "ExcessHet"})
        removeInfoAnnotation(k);
    if (somavane) {
        addInfoAnnotation("SOR");
        addInfoAnnotation("ADFQ");
    }
    for (const char* k : {"AD", "DP", "F1R2", "F2R1", "SB"}) addFormatAnnotation(k);
    for (const char* k : {"SA_MAP_AF", "SA_POST_PROB", "MBQ", "MFRL", "MMQ", "MPOS"}) removeFormatAnnotation(k);
}

void TNhaplotyper2::parseOptions(const std::map<std::string, std::string>& options, int positional, char** args) {
    Param& p = param;
    std::string givenPath;
    // The map is ordered by name, so of two bad options the alphabetically first is reported.
    for (const auto& [opt, v] : options) {
        if (opt == "min_base_qual" || opt == "fg_min_base_qual") {
            // The unsigned cast lets one comparison reject both ends of the range: -1 wraps to a
            // huge value and fails the test just as 256 does.
            const unsigned long q = (unsigned long)strtol(v.c_str(), nullptr, 10);
            if (q > 255) throw InvalidArgument(name + ": invalid " + opt + " " + v);
            if (opt == "min_base_qual")
                p.min_base_qual = p.asm_min_base_qual = (int)q;
            else
                p.fg.minBaseQuality = (int)q;
        } else if (opt == "pcr_indel_model") {
            // The value is first compared, ignoring case, with the four model names, and only then
            // tried as a path. A file named "none" in the working directory is therefore not
            // picked up unless written as "./none". setUp builds the PairHMM from the file when
            // one is recorded and from the number otherwise.
            const int m = strcasecmp(v.c_str(), "NONE") == 0           ? 0
                          : strcasecmp(v.c_str(), "HOSTILE") == 0      ? 1
                          : strcasecmp(v.c_str(), "AGGRESSIVE") == 0   ? 2
                          : strcasecmp(v.c_str(), "CONSERVATIVE") == 0 ? 3
                                                                       : -1;
            if (m >= 0)
                p.pcr_indel_model = m;
            else if (existsOnDisk(v))
                p.pcr_indel_model_file = v;
            else
                throw InvalidArgument(name + ": invalid PCR indel model " + v);
        } else if (opt == "phasing") {
            p.phasing = decimal(v) != 0;
        } else if (opt == "independent_mates") {
            p.independent_mates = decimal(v) != 0;
        } else if (opt == "given_include_all") {
            p.given_include_all = decimal(v) != 0;
        } else if (opt == "fg_extend_softclip") {
            p.fg.extendSoftClips = decimal(v) == 1;
        } else if (opt == "prune_factor") {
            p.prune_factor = decimal(v);
            // A factor of 0 selects adaptive pruning and any other value turns it off, so the two
            // fields must change together.
            p.adaptive_pruning = p.prune_factor == 0;
        } else if (opt == "default_af") {
            // One option sets both the tumor-normal and the tumor-only default, replacing two
            // values that otherwise differ.
            p.default_af = p.default_af_tumor_only = real(v);
        } else if (opt == "min_init_tumor_lod") {
            p.min_init_tumor_lod = (float)real(v);
        } else if (opt == "min_normal_lod") {
            p.min_normal_lod = (float)real(v);
        } else if (opt == "min_map_qual") {
            // The same threshold goes to the read filter added in init and to the feature
            // assembler settings, which keeps the two in step.
            p.min_map_qual = p.fg.minMappingQuality = decimal(v);
        } else if (opt == "max_mnp_distance") {
            p.max_mnp_distance = std::max(0, decimal(v));
        } else if (opt == "kmer_sizes") {
            const char* text = v.c_str();
            if (!parseKmerSizes(text, p.kmer_sizes)) throw InvalidArgument(name + ": kmer size list " + (*text == '+' ? text + 1 : text));
            // A list that parses can still be empty or hold sizes below 1. The empty case must be
            // refused before min_element is dereferenced below.
            bool bad = p.kmer_sizes.empty();
            for (int k : p.kmer_sizes) bad = bad || k < 1;
            if (bad) throw InvalidArgument(name + ": kmer size list " + (*text == '+' ? text + 1 : text));
            // Pruning works with the smallest size in the list: for 25 and 10 it gets 10.
            p.prune.kmerSize = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
        } else if (opt == "germline_vcf") {
            germline_vcf = v;
            if (!checkVcfContigs(ctx->reference, v.c_str(), false))
                throw InvalidArgument(name + ": Contigs in vcf " + v + " are not compatible with reference");
        } else if (opt == "pon") {
            pon.assign(1, v);
        } else if (opt == "tumor_sample") {
            tumor_sample = v;
        } else if (opt == "normal_sample") {
            normal_sample = v;
        } else if (opt == "bam_output") {
            bam_output = v;
        } else if (opt == "phmm_param") {
            p.phmm_param = v;
        } else if (opt == "read_flag_mask") {
            p.read_flag_mask_text = v;
        } else if (opt == "call_pon_sites") {
            p.call_pon_sites = true;
        } else if (opt == "detect_pon") {
            p.detect_pon = true;
        } else if (opt == "call_germline_sites") {
            p.call_germline_sites = true;
        } else if (opt == "trim_soft_clip") {
            p.clip_flags |= 1;
        } else if (opt == "trim_adaptor") {
            // Bit 1 of clip_flags stands for soft clips and bit 2 for adaptors. Each branch
            // touches only its own bit, so the result does not depend on which option is handled
            // first.
            if (v == "\x01" || decimal(v) != 0)
                p.clip_flags |= 2;
            else
                p.clip_flags &= ~2;
        } else if (opt == "local_prune") {
            p.local_prune = decimal(v) != 0;
            p.prune.localPrune = p.local_prune;
        } else if (opt == "merge") {
            mergeMode = true;
        } else if (opt == "given") {
            givenPath = v;
        } else if (opt == "trim_itr_errors") {
            trim_itr_errors = decimal(v);
        } else if (opt == "phmm_chunk_size") {
            p.phmm_chunk_size = decimal(v);
        } else if (opt == "assemble_mode") {
            p.assemble_mode = decimal(v);
        } else if (opt == "resample_depth") {
            p.resample_depth = decimal(v);
        } else if (opt == "resample_read_len") {
            p.resample_read_len = decimal(v);
        } else if (opt == "fg_min_depth") {
            p.fg.minDepth = decimal(v);
        } else if (opt == "fg_min_indel_support") {
            p.fg.minIndelSupport = decimal(v);
        } else if (opt == "fg_min_indel_ratio") {
            p.fg.minIndelRatio = real(v);
        } else if (opt == "fg_min_snp_support") {
            p.fg.minSnpSupport = decimal(v);
        } else if (opt == "fg_min_snp_ratio") {
            p.fg.minSnpRatio = real(v);
        } else if (opt == "fg_min_scaffold_support") {
            p.fg.minScaffoldSupport = decimal(v);
        } else if (opt == "fg_max_haplotype") {
            p.fg.maxHaplotypes = decimal(v);
        } else if (opt == "fg_extend_softclip_thresh") {
            p.fg.softClipScoreThreshold = decimal(v);
        } else if (opt == "max_germline_af") {
            p.max_germline_af = real(v);
        } else if (opt == "min_tumor_lod") {
            p.min_tumor_lod = real(v);
        } else if (opt == "tumor_contamination_frac") {
            p.tumor_contamination_frac = real(v);
        } else if (opt == "normal_contamination_frac") {
            p.normal_contamination_frac = real(v);
        } else if (opt == "contamination_downsample_mode") {
            p.contamination_downsample_mode = decimal(v);
        } else if (opt == "max_error_per_read") {
            p.max_error_per_read = real(v);
        } else if (opt == "prune_init_err") {
            p.prune_init_err = real(v);
        } else if (opt == "prune_min_lod") {
            p.prune_min_lod = real(v);
        } else if (opt == "prune_min_seed_lod") {
            p.prune_min_seed_lod = real(v);
        } else if (opt == "prune_max_variants") {
            p.prune_max_variants = decimal(v);
        } else if (opt == "callable_depth") {
            p.callable_depth = decimal(v);
        } else if (opt == "min_read_len") {
            p.min_read_len = decimal(v);
        } else if (opt == "max_region_size") {
            p.max_region_size = decimal(v);
        } else if (opt == "region_extension") {
            p.region_extension = decimal(v);
        } else if (opt == "expect_dcov_MK") {
            p.expect_dcov_MK = decimal(v);
        }
    }
    // The multi-k assembler is not available to Somavane2: refuse its modes here rather than mid-run.
    if (somavane && (p.assemble_mode & 24) != 0)
        throw InvalidArgument(name + ": assemble_mode " + std::to_string(p.assemble_mode) + " is not supported");
    // The first positional argument is the output. More are allowed only with --merge, where they
    // are the partial files to combine.
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
    output = args[0];
    if (mergeMode) {
        // Merging returns before setUp, so no sample is assigned and no PairHMM is created. Code
        // that can run in merge mode must not rely on either.
        if (!bam_output.empty()) throw InvalidArgument(name + ": bam_output is not supported with --merge");
        takePartialFiles(positional - 1, args + 1);
        return;
    }
    if (!givenPath.empty()) openGiven(givenPath);
    setUp();
}

// Checks the inputs and builds what calling needs; runs inside the constructor and not for
// --merge. The reference and bam checks must come before the sample assignment, which dereferences
// ctx->reads.
void TNhaplotyper2::setUp() {
    Param& p = param;
    if (!p.read_flag_mask_text.empty())
        p.read_flag_mask = parseReadFlagMask(p.read_flag_mask, p.read_flag_mask_text.c_str(), p.read_flag_fixed);
    if (!ctx->reference && !ctx->reads)
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    const StartupSwitches& sw = startupSwitches();
    if (sw.dbgloc) debug->parse(sw.dbgloc->c_str());

    tnhap2::assignTumorNormal(name, ctx->reads->samples(), p.detect_pon, tumor_sample, normal_sample, tumor_index,
                              normal_index);

    // The pointer goes into the member at once, so that if one of the checks below throws, the
    // handler in construct frees it.
    pairHmm = p.pcr_indel_model_file.empty() ? new PairHMM(p.pcr_indel_model)
                                             : new PairHMM(p.pcr_indel_model_file.c_str());
    pairHmm->setParams({{"useSymmetricalCap", 1.0}});
    std::map<std::string, double> values;
    // Two different failures are told apart: text that cannot be split into names and values, and
    // values that the PairHMM does not accept.
    if (!parsePhmmParam(p.phmm_param, values))
        throw InvalidArgument(name + ": invalid phmm_param format " + p.phmm_param);
    if (!pairHmm->setParams(values)) throw InvalidArgument(name + ": invalid phmm_param settings " + p.phmm_param);
    emitMode = 0;
    // The phasing keys are removed or added explicitly, so the outcome follows the phasing option
    // whatever the annotation set held before.
    if (!p.phasing)
        for (const char* k : {"PID", "PGT", "PS"}) removeFormatAnnotation(k);
    else
        for (const char* k : {"PID", "PGT", "PS"}) addFormatAnnotation(k);
}

TNhaplotyper2::~TNhaplotyper2() {
    if (hapBam) {
        // Closing can throw, and an exception escaping a destructor would end the process, so it
        // is swallowed here. A non-null writer is the sign that there is something to close; after
        // a normal run close() may already have done it.
        try {
            if (hapBam->writer) hapBam->close();
        } catch (...) {
        }
    }
    delete hapBam;
    delete pairHmm;
    delete readCache;
    delete germlineCache;
    for (VCFCache* c : ponCaches) delete c;
}

// ---- lifecycle ----------------------------------------------------------------------------------------------

void TNhaplotyper2::init() {
    // Opens everything the run needs, in order: read filters, VCF caches, annotators, header,
    // output. Nothing is opened for help, and merge mode leaves the work to the base class.
    if (ctx->mode == AlgoContext::kHelp) return;
    if (mergeMode) {
        VariantCallAlgo::init();  // the partial files' merge
        return;
    }
    // modes is a bit set indexed by context mode, so each supported mode is added as its own
    // shifted bit without clearing those already set.
    modes |= (1u << AlgoContext::kShardedTraversal) | (1u << AlgoContext::kNonTraversal);
    Algo::init();
    readCache = new AlgoReadCache(name, *ctx, param.read_flag_mask);
    char buf[64];
    snprintf(buf, sizeof buf, "min_map_qual=%d", param.min_map_qual);
    if (!readCache->add("MapQualFilter", buf))
        throw RuntimeError(name + ": failed to instantiate the \"MapQualFilter\" read filter\n");
    // min_read_len is an option of TNhaplotyper2 only, so Somavane2 uses a fixed minimum of 30.
    snprintf(buf, sizeof buf, "min_read_len=%d", somavane ? 30 : param.min_read_len);
    if (!readCache->add("ReadLengthFilter", buf))
        throw RuntimeError(name + ": failed to instantiate the \"ReadLengthFilter\" read filter\n");
    // The test comes first so that with trim_itr_errors at 0 the transform is not added at all,
    // and no error is raised for it.
    if (trim_itr_errors != 0 && !readCache->add("ClipPalindromeReadTransform", "min_palindrome_size=5"))
        throw RuntimeError(name + ": failed to instantiate the \"ClipPalindromeReadTransform\" read filter\n");
    setLog10CacheSize(5);
    if (!germline_vcf.empty()) germlineCache = new VCFCache(germline_vcf);
    for (const std::string& path : pon) ponCaches.push_back(new VCFCache(path));
    initAnnotators();
    // The header must be complete before writeHeader below, including the sample columns that this
    // call adds.
    addHeaderLines();
    GenomeIndex::Param ip = VCFWriter::defaultParam();
    ip.noOptimize = ctx->mode == AlgoContext::kShardedTraversal;
    ip.wideBins = false;
    // The unique_ptr frees the writer if open throws. Ownership passes to the member only after
    // the file has been opened.
    std::unique_ptr<GVCFWriter> w(new GVCFWriter(name, ip));
    w->open(output);
    writer = w.release();
    auto byAssembly = header.getContigsByAssembly();
    if (!byAssembly.empty() && writer->getIndex()) writer->getIndex()->setContigs(byAssembly.begin()->second);
    writer->writeHeader(header);
    if (hapBam) hapBam->open(bam_output.c_str());
}

void TNhaplotyper2::addHeaderLines() {
    header.addFormat("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
    header.addFormat("GT", "1", "String", "\"Genotype\"");
    header.addFormat("PS", "1", "Integer", "\"Phasing set (typically the position of the first variant in the set)\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("NALOD", "A", "Float", "\"Negative log 10 odds of artifact in normal with same allele fraction as tumor\"");
    header.addInfo("NLOD", "A", "Float", "\"Normal log 10 likelihood ratio of diploid het or hom alt genotypes\"");
    header.addInfo("PON", "0", "Flag", "\"site found in panel of normals\"");
    header.addInfo("POPAF", "A", "Float", "\"negative log 10 population allele frequencies of alt alleles\"");
    header.addInfo("TLOD", "A", "Float", "\"Log 10 likelihood ratio score of variant existing versus not existing\"");
    samples.clear();
    sampleIds.clear();
    const size_t nInputs = ctx->reads ? ctx->reads->samples().size() : 0;
    // sampleIndex maps an input sample to its output column, with -1 for none, and sampleIds maps
    // a column back to its input sample. With inputs T1 and N1 as indexes 0 and 1, the columns are
    // N1 then T1, so sampleIds is {1, 0} and sampleIndex is {1, 0}.
    sampleIndex.assign(nInputs, -1);
    auto column = [&](const std::string& s, int idx) {
        if (idx >= 0 && (size_t)idx < sampleIndex.size()) sampleIndex[(size_t)idx] = (int)samples.size();
        samples.push_back(s);
        sampleIds.push_back(idx);
    };
    const std::string normalName = normal_sample.empty() ? "NORMAL" : normal_sample;
    // Without a normal there is one column. Otherwise the two are placed in byte order of their
    // names, not in input order, so readers of the VCF columns must go through sampleIndex or
    // sampleIds.
    if (normal_index < 0) {
        column(tumor_sample, tumor_index);
    } else if (normalName < tumor_sample) {
        column(normalName, normal_index);
        column(tumor_sample, tumor_index);
    } else {
        column(tumor_sample, tumor_index);
        column(normalName, normal_index);
    }
    header.addKeyValue("tumor_sample", tumor_sample.c_str());
    if (normal_index >= 0) header.addKeyValue("normal_sample", normalName.c_str());
    for (const std::string& s : samples) header.addSample(s.c_str());
}

void TNhaplotyper2::merge(const Shard& shard, Algo::Result* result) {
    // Takes ownership of the shard's result and folds it into the output; a null result is
    // ignored. The object passed in must be this class's own Result, as the cast is unchecked.
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    VariantCallAlgo::Result* vcf = r->vcf;
    // The VCF part is handed on to the base class merge. Clearing the pointer keeps ~Result from
    // deleting it as well when r goes out of scope.
    r->vcf = nullptr;
    VariantCallAlgo::merge(shard, vcf);
    if (hapBam && !r->hapBamTemp.empty()) hapBam->merge(r->hapBamTemp.c_str());
    // Summed over the merged shards; close writes the total to the statistics file.
    callable += (uint64_t)r->callable;
}

void TNhaplotyper2::close() {
    // The base class finishes the VCF first, then the statistics go to the output name plus
    // ".stats", for example out.vcf.gz.stats. In help mode no such file is written.
    VariantCallAlgo::close();
    if (ctx->mode == AlgoContext::kHelp) return;
    const std::string path = output + ".stats";
    FILE* f = OutputFiles::openOutput(path, "w");
    bool ok = f != nullptr;
    if (ok) {
        ok = fprintf(f, "statistic\tvalue\ncallable\t%llu\n", (unsigned long long)(mergeMode ? 0 : callable)) > 0;
        // Buffered data may fail to reach the disk only at fclose, so its result counts too. It
        // stands before ok in the condition so that the file is closed even when fprintf has
        // failed.
        ok = fclose(f) == 0 && ok;
    }
    if (!ok) throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), path.c_str(), strerror(errno)));
    if (!somavane && hapBam && hapBam->writer) hapBam->close();
}

// A Result owns its VCF part until merge detaches it, so results that are dropped without being
// merged still free it.
TNhaplotyper2::Result::~Result() { delete vcf; }

Algo::Engine* TNhaplotyper2::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

namespace {
// These objects register the two algos from their constructors, which run during static
// initialization and not through a call from this code.
TemplateAlgoBuilder<TNhaplotyper2> tnBuilder("TNhaplotyper2", "TNhaplotyper");
TemplateAlgoBuilder<Somavane2> svBuilder("Somavane2", "__INTERNAL__");
}  // namespace
