// TNsnv: options, the sample set-up, the tables, the outputs and their headers, the per-piece merge with the
// WIG-track continuity, the merge of partial files and the registration.
#include "algo/onco/TNsnv.h"

#include <getopt.h>
#include <algorithm>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/OptionTable.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/Switches.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagMask.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

// Static, so one TNsnv given the option turns it on for every instance in the process. It has to
// be set before init() declares the header lines that depend on it.
bool TNsnv::moreInfoInVcf = false;

// A function-local static is built on first use, so the order of static initialisation across the
// program does not matter. All callers share the one object.
tnsnv::DebugRegions& TNsnv::debugRegions() {
    static tnsnv::DebugRegions d;
    return d;
}

namespace tnsnv {

// The order is a contract for code that addresses a reason by index. The texts equal the FILTER
// ids that init() declares, so a renamed entry must be changed in both places.
const char* const kReasonNames[12] = {"fstar_tumor_lod",
                                      "nearby_gap_events",
                                      "possible_contamination",
                                      "germline_risk",
                                      "normal_lod",
                                      "alt_allele_in_normal",
                                      "clustered_read_position",
                                      "strand_artifact",
                                      "poor_mapping_region_mapq0",
                                      "poor_mapping_region_alternate_allele_mapq",
                                      "seen_in_panel_of_normals",
                                      "triallelic_site"};

// Reads a comma-separated list of regions with an optional level behind '#'. "chr1,chr2#3" gives
// level 3 and the items chr1 and chr2; without '#' the level is 1. A second call replaces the
// earlier contents, and null text leaves no regions.
void DebugRegions::parse(const char* text) {
    regions.clear();
    texts.clear();
    level = 1;
    std::string all(text ? text : "");
    const size_t hash = all.find('#');
    if (hash != std::string::npos) {
        level = (int)strtol(all.c_str() + hash + 1, nullptr, 10);
        all.resize(hash);
    }
    size_t p = 0;
    // The bound includes size() so that the last item is handled by the same path; empty items, as
    // from a doubled comma, are skipped.
    while (p <= all.size()) {
        size_t comma = all.find(',', p);
        if (comma == std::string::npos) comma = all.size();
        std::string item = all.substr(p, comma - p);
        p = comma + 1;
        if (item.empty()) continue;
        // The text is stored before it is parsed because the region refers to the stored
        // characters: for "*" the contig pointer is that very string. It must live as long as the
        // region, and an item that does not parse is taken out again.
        texts.push_back(item);
        RegionSpec r;
        if (item == "*") {
            r.contig = texts.back().c_str();
            r.start = 0;
            r.end = RegionSpec::WHOLE_CONTIG_END;
            regions.push_back(r);
        } else if (RegionSpec::parse(r, &texts.back()[0])) {
            regions.push_back(r);
        } else {
            texts.pop_back();
        }
    }
}

// Adds up the allele counts of an INFO string's AC entry; null text or no AC gives 0.
int acTotal(const char* info) {
    if (!info) return 0;
    const char* ac = strstr(info, "AC=");
    if (!ac) return 0;
    const char* p = ac + 3;
    int total = (int)strtol(p, nullptr, 10);
    const char* semi = strchr(p, ';');
    if (!semi) return total;
    // Only commas before the entry's closing semicolon count, so "AC=3,2;AF=0.1,0.2" gives 5 and
    // the AF values add nothing.
    for (const char* c = strchr(p, ','); c && c < semi; c = strchr(c + 1, ',')) total += (int)strtol(c + 1, nullptr, 10);
    return total;
}

}  // namespace tnsnv

namespace {

enum OptionKind { kFlag, kText, kFloat, kDouble, kInt, kByte };

struct Row {
    Option option;
};

// Each row gives the name, whether a value follows, the short letter and the help text; rows
// without help are parsed like the others. A new option also needs a branch in parseArguments(),
// since a name without one is accepted and has no effect. The row of nulls closes the table.
const Option kOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"cosmic", 1, 0, "Cosmic file (every use of the option adds one)"},
    {"pon", 1, 0, "Panel-of-normal file (every use of the option adds one)"},
    {"call_stats_out", 1, 0, "Call stats output file"},
    {"stdcov_out", 1, 0, "Standard coverage output file"},
    {"q20cov_out", 1, 0, "Q20 coverage output file"},
    {"power_out", 1, 0, "Power output file"},
    {"tumor_depth_out", 1, 0, "Tumor read depth output file"},
    {"normal_depth_out", 1, 0, "Normal read depth output file"},
    {"detect_pon", 0, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", 1, 0, nullptr},
    {"out_only_pass", 0, 0, nullptr},
    {"min_init_tumor_lod", 1, 0, "Minimum tumor LOD for candidate selection (default: 4.0)"},
    {"min_tumor_lod", 1, 0, "Minimum tumor LOD (default: 6.3)"},
    {"contamination_frac", 1, 0, "Estimated contamination fraction (default: 0.02)"},
    {"min_cell_mutation_frac", 1, 0, "Minimum fraction of mutated cells (default: 0)"},
    {"min_normal_lod", 1, 0, "Minimum normal LOD (default: 2.2)"},
    {"min_strand_bias_lod", 1, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", 1, 0, "Minimum strand bias power (default: 0.9)"},
    {"min_dbsnp_normal_lod", 1, 0, "Minimum normal LOD at dbSNP locus (default: 5.5)"},
    {"min_normal_allele_frac", 1, 0, "Minimum normal allele fraction (default: 0)"},
    {"min_tumor_allele_frac", 1, 0, "Minimum tumor allele frac (default: 0.005)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 5)"},
    {"max_indel", 1, 0, "Maximum number of reads with nearby indel (default: 3)"},
    {"max_read_clip_frac", 1, 0, "Maximum ratio of softclip reads (default: 0.3)"},
    {"max_mapq0_frac", 1, 0, "Maximum ratio of mapqual 0 reads (default: 0.5)"},
    {"min_pir_median", 1, 0, "Minimum median of in-read-offset (default: 10.)"},
    {"min_pir_mad", 1, 0, "Minimum MAD of in-read-offset (default: 3.)"},
    {"max_alt_mapq", 1, 0, "Minimum tumor max mapqual of alt allele reads\n(default: 20)"},
    {"max_normal_alt_cnt", 1, 0, "Maximum number of normal alt allele reads (default: 2)"},
    {"max_normal_alt_qsum", 1, 0, "Maximum normal alt allele qual score sum (default: 20)"},
    {"max_normal_alt_frac", 1, 0, "Maximum normal alt allele fraction (default: 0.03)"},
    {"power_allele_frac", 1, 0, "Allele frac used in power calc (default: 0.3)"},
    {"out_all_locus", 0, 0, nullptr},
    {"out_all_allele", 0, 0, nullptr},
    {"verbose_wiggle_file", 0, 0, nullptr},
    {"more_info_in_vcf", 0, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"merge_vcf", 0, 0, nullptr},
    {"merge_txt", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Tab-separated names in the order in which the values must be written. Together with the line
// that init() puts before it, it makes the two header lines that mergePartialFiles() drops from
// later parts.
const char* const kCallStatsColumns =
    "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\tdbsnp_site\tcovered\tpower\t"
    "tumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\ttotal_reads\tmap_Q0_reads\tinit_t_lod\t"
    "t_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\tcontaminant_fraction\tcontaminant_lod\t"
    "t_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\tt_alt_sum\tt_ref_max_mapq\tt_alt_max_mapq\tt_ins_count\t"
    "t_del_count\tnormal_best_gt\tinit_n_lod\tnormal_f\tn_q20_count\tn_ref_count\tn_alt_count\tn_ref_sum\t"
    "n_alt_sum\tpower_to_detect_positive_strand_artifact\tpower_to_detect_negative_strand_artifact\t"
    "strand_bias_counts\ttumor_alt_fpir_median\ttumor_alt_fpir_mad\ttumor_alt_rpir_median\ttumor_alt_rpir_mad\t"
    "observed_in_normals_count\tfailure_reasons\tjudgement\n";

}  // namespace

// ---- construction ---------------------------------------------------------------------------------------------

TNsnv::TNsnv(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
    // The slot numbers are used throughout: 0 call stats, 1 the VCF, 2 standard coverage, 3 Q20
    // coverage, 4 power, 5 tumor depth, 6 normal depth. Slots 2 to 6 are WIG tracks.
    outputs.assign(7, std::string());
    outputStreams.assign(7, nullptr);
    {
        // Header values carry their own quotes, so they are put into the text here and into the
        // date format below.
        std::string value = "\"" + ctx->command_line + " --algo";
        for (int i = 0; i < argc; ++i) {
            value += ' ';
            value += argv[i] ? argv[i] : "";
        }
        value += '"';
        char date[32];
        time_t now = time(nullptr);
        struct tm tmv;
        // UTC, as the Z at the end of the date states.
        gmtime_r(&now, &tmv);
        strftime(date, sizeof date, "\"%FT%TZ\"", &tmv);
        const std::string section = "TessarinCommandLine." + name;
        header.addItem(section.c_str(), name.c_str(), "Version", "\"tessarin-genomics-202308\"", "Date", date,
                       "CommandLine", value.c_str(), (const char*)nullptr);
    }
    // After printing the usage the object stays unparsed, with no tables and no samples; init()
    // returns early in help mode.
    if (printUsage("-i input.bam -r reference.fasta", "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                   kOptions))
        return;
    parseArguments(argc, argv);
}

// Reads the options, checks the positional arguments, and then either merges partial files or
// prepares the calling tables and samples. The tables depend on option values, so nothing is
// computed until the loop has ended.
void TNsnv::parseArguments(int argc, char** argv) {
    OptionTable table(kOptions);
    const char* owner = name.c_str();
    // The three converters accept the whole range of their type and pass the option's name on for
    // the error text.
    auto f32 = [&](const char* opt, const char* v) {
        return (float)OptionTable::parseDouble(owner, opt, v, -FLT_MAX, FLT_MAX);
    };
    auto f64 = [&](const char* opt, const char* v) { return OptionTable::parseDouble(owner, opt, v, -DBL_MAX, DBL_MAX); };
    auto i32 = [&](const char* opt, const char* v) { return OptionTable::parseInt(owner, opt, v, INT_MIN, INT_MAX); };
    std::string flagMaskText;
    bool haveFlagMask = false;
    int index = 0;
    for (int c; (c = table.next(argc, argv, &index)) != -1;) {
        std::string opt;
        // The only short option is d; long options return 0 and are identified by their table
        // index.
        if (c == 'd')
            opt = "dbsnp";
        else if (c == 0)
            opt = table.entry((size_t)index).name;
        else
            throw InvalidArgument(name + ": unknown option ");
        // Flags have no value, so a null optarg is turned into an empty string.
        const char* v = optarg ? optarg : "";
        const char* o = opt.c_str();
        // The single-value options keep the last use, while cosmic and pon collect every use.
        // pon_sample sets the same field as tumor_sample.
        if (opt == "dbsnp") dbsnp = v;
        else if (opt == "normal_sample") normal_sample = v;
        else if (opt == "tumor_sample" || opt == "pon_sample") tumor_sample = v;
        else if (opt == "cosmic") cosmic.push_back(v);
        else if (opt == "pon") pon.push_back(v);
        else if (opt == "call_stats_out") outputs[0] = v;
        else if (opt == "stdcov_out") outputs[2] = v;
        else if (opt == "q20cov_out") outputs[3] = v;
        else if (opt == "power_out") outputs[4] = v;
        else if (opt == "tumor_depth_out") outputs[5] = v;
        else if (opt == "normal_depth_out") outputs[6] = v;
        else if (opt == "detect_pon") detect_pon = true;
        else if (opt == "out_only_pass") out_only_pass = true;
        else if (opt == "out_all_locus") out_all_locus = true;
        else if (opt == "out_all_allele") out_all_allele = true;
        else if (opt == "verbose_wiggle_file") verbose_wiggle_file = true;
        else if (opt == "more_info_in_vcf") moreInfoInVcf = true;
        else if (opt == "merge") mergeMode = true;
        else if (opt == "merge_vcf") mergeText = 0;
        else if (opt == "merge_txt") mergeText = 1;
        else if (opt == "read_flag_mask") {
            // Only kept here and parsed after the merge branch, so a merge ignores it. If the
            // option is repeated, the last text counts.
            flagMaskText = v;
            haveFlagMask = true;
        }
        else if (opt == "min_init_tumor_lod") min_init_tumor_lod = f32(o, v);
        else if (opt == "min_tumor_lod") min_tumor_lod = f32(o, v);
        else if (opt == "contamination_frac") contamination_frac = f32(o, v);
        else if (opt == "min_cell_mutation_frac") min_cell_mutation_frac = f32(o, v);
        else if (opt == "min_normal_lod") min_normal_lod = f64(o, v);
        else if (opt == "min_strand_bias_lod") min_strand_bias_lod = f32(o, v);
        else if (opt == "min_strand_bias_power") min_strand_bias_power = f32(o, v);
        else if (opt == "min_dbsnp_normal_lod") min_dbsnp_normal_lod = f32(o, v);
        else if (opt == "min_normal_allele_frac") min_normal_allele_frac = f32(o, v);
        else if (opt == "min_tumor_allele_frac") min_tumor_allele_frac = f32(o, v);
        else if (opt == "min_base_qual") min_base_qual = i32(o, v);
        else if (opt == "max_indel") max_indel = i32(o, v);
        else if (opt == "max_read_clip_frac") max_read_clip_frac = f32(o, v);
        else if (opt == "max_mapq0_frac") max_mapq0_frac = f32(o, v);
        else if (opt == "min_pir_median") min_pir_median = f64(o, v);
        else if (opt == "min_pir_mad") min_pir_mad = f64(o, v);
        else if (opt == "max_alt_mapq") max_alt_mapq = (uint8_t)OptionTable::parseInt(owner, o, v, 0, 255);
        else if (opt == "max_normal_alt_cnt") max_normal_alt_cnt = i32(o, v);
        else if (opt == "max_normal_alt_qsum") max_normal_alt_qsum = i32(o, v);
        else if (opt == "max_normal_alt_frac") max_normal_alt_frac = f64(o, v);
        else if (opt == "power_allele_frac") power_allele_frac = f64(o, v);
    }
    // What getopt leaves from optind on is positional: the output first and, in merge mode only,
    // the partial files behind it.
    const int positional = argc - optind;
    char** args = argv + optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
    outputs[1] = args[0];
    if (mergeMode) {
        // A merge works on finished files, so a reference or reads on the same command line are
        // refused rather than ignored.
        if (ctx->reference || ctx->reads)
            throw InvalidArgument(name + ": --merge must not have input reference or bam files");
        if (positional < 2) throw InvalidArgument(name + ": no partial files for merge");
        // Marks the run as one without a traversal; init() then opens nothing, as the output is
        // already complete when this function returns.
        modes |= 1u << AlgoContext::kNonTraversal;
        mergePartialFiles(std::vector<std::string>(args + 1, args + positional));
        return;
    }
    if (!ctx->reference && !ctx->reads)
        throw InvalidArgument(formatError("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw InvalidArgument(formatError("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw InvalidArgument(formatError("%s: Missing bam input", name.c_str()));
    if (haveFlagMask) read_flag_mask = parseReadFlagMask(read_flag_mask, flagMaskText.c_str(), readFlagMaskFixedBits);
    modes |= 1u << AlgoContext::kShardedTraversal;
    // The larger of the two fractions is used: a contamination of 0.02 with a cell fraction of 0.1
    // gives 0.1. Both the tumor power table and the contamination cache are built from it, so they
    // stay consistent.
    effectiveContamination = (double)std::max(min_cell_mutation_frac, contamination_frac);
    {
        ScopedTimer t(getTimer("algo_cache_init"));
        // Depends on min_base_qual, so it has to follow the option loop.
        onco::initLikelihoodTables(min_base_qual);
        tumorPower.init(powerTableDepth, errorRate, effectiveContamination, min_tumor_lod, power_allele_frac, 1.0);
        strandBiasPower.init(powerTableDepth, errorRate, 0, min_strand_bias_lod, 1.0);
        normalPower.init(powerTableDepth, errorRate, min_normal_lod);
        dbsnpNormalPower.init(powerTableDepth, errorRate, min_dbsnp_normal_lod);
        diploidCache.init(0.5, 0);
        contaminationCache.init(effectiveContamination, 0);
    }
    const StartupSwitches& sw = startupSwitches();
    if (sw.dbgloc) debugRegions().parse(sw.dbgloc->c_str());
    // Comes last because it needs the sample names from the options and the header of the reads.
    resolveSamples();
}

// Assigns the tumor and normal roles to sample indexes from the read groups' sample names. Every
// sample in the input must have a role: one tumor, at most one normal and nothing else. Without a
// header no tumor is found and the tumor error is thrown.
void TNsnv::resolveSamples() {
    const ReadFileHeader* h = ctx->reads->getHeader();
    bool surplus = false;
    if (h) {
        for (const ReadGroup* rg : h->readGroups) {
            const int idx = rg->sampleIndex;
            // Several read groups may belong to one sample; once its index has a role, its further
            // groups are passed over instead of being taken for a second tumor or normal.
            if (idx >= 0 && (idx == tumorSampleIndex || idx == normalSampleIndex)) continue;
            const std::string sm = rg->sample ? rg->sample : "";
            // A read group without a sample name takes neither role.
            if (idx >= 0 && !sm.empty() && (detect_pon || sm == tumor_sample)) {
                if (tumorSampleIndex >= 0) throw InvalidArgument(name + ": multiple tumor sample id");
                tumorSampleIndex = idx;
                // A panel run may leave the name out; it is then taken from the input, so that the
                // VCF has a column name.
                if (tumor_sample.empty()) tumor_sample = sm;
            } else if (idx >= 0 && !sm.empty() && sm == normal_sample) {
                if (normalSampleIndex >= 0) throw InvalidArgument(name + ": multiple normal sample id");
                normalSampleIndex = idx;
            } else {
                // Only remembered for now, so that a missing tumor or normal sample is reported
                // first; that is often the cause of the leftover one.
                surplus = true;
            }
        }
    }
    if (tumorSampleIndex < 0)
        throw InvalidArgument(name + ": tumor sample SM tag \"" + tumor_sample + "\" is not present in the bam file");
    // The normal is optional: with no name given its index simply stays negative.
    if (!normal_sample.empty() && normalSampleIndex < 0)
        throw InvalidArgument(name + ": normal sample SM tag \"" + normal_sample + "\" is not present in the bam file");
    if (surplus) throw InvalidArgument(name + ": the input bam file has SM tags that are not being used");
}

// Frees whatever a run left behind, including one stopped by an exception. Deleting a null pointer
// does nothing, and close() clears what it has already closed, so nothing is released twice.
// Errors of fclose are not reported here; close() does that.
TNsnv::~TNsnv() {
    delete dbsnpCache;
    for (VCFCache* c : cosmicCaches) delete c;
    for (VCFCache* c : ponCaches) delete c;
    delete vcfWriter;
    for (FILE*& f : outputStreams)
        if (f) {
            fclose(f);
            f = nullptr;
        }
}

// Adds to both lists without clearing them, and leaves out unused output slots and unset inputs.
void TNsnv::listFiles(std::vector<std::string>& out, std::vector<std::string>& in) const {
    for (const std::string& o : outputs)
        if (!o.empty()) out.push_back(o);
    if (!dbsnp.empty()) in.push_back(dbsnp);
    for (const std::string& p : cosmic) in.push_back(p);
    for (const std::string& p : pon) in.push_back(p);
}

// Aims at 128 pieces but keeps each between 50,000 and 1,000,000 bases: 64,000,000 bases give
// 500,000, 1,000,000 bases give the lower bound and 3,000,000,000 the upper. The clamp is done in
// 64 bits, so the narrowing cannot overflow.
uint32_t TNsnv::pieceLengthHint(uint64_t workBases) const {
    return (uint32_t)std::clamp<uint64_t>(workBases / 128, 50000, 1000000);
}

// ---- merge of partial files -----------------------------------------------------------------------------------

namespace {

// Looks at the first two bytes, the gzip signature, and not at the file name. A file that cannot
// be opened or is too short counts as plain, and an unreadable one is reported when the merge
// opens it.
bool bgzfFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char magic[2] = {0, 0};
    const bool gz = fread(magic, 1, 2, f) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    fclose(f);
    return gz;
}

// Appends the records of a partial VCF line by line, indexing each anew (for a partial whose compression, and so
// whose index, is not the output's kind). contig holds the contig of the writer's open contig index ("" none).
void copyRecords(const std::string& owner, VCFWriter* w, const std::string& path, std::string& contig) {
    // Records must be grouped by contig within and across the parts. The last contig is left open
    // on return so that the next part can go on with it; the caller has to close it after the last
    // part.
    std::unique_ptr<IOHandle> in(openMaybeBgzf(path.c_str(), "r"));
    if (!in) throw RuntimeError(formatError("%s: Failed to open file %s\n", owner.c_str(), path.c_str()));
    char buf[65536];
    std::string line;
    // Closes the open contig and hands its index to the writer unless it is empty. The pointer is
    // cleared after the hand-over, so the result no longer refers to it. With no contig open the
    // call does nothing.
    auto endContig = [&]() {
        if (contig.empty()) return;
        VCFWriter::Result r;
        w->endContig(r);
        if (r.ci && r.ci->count > 0) {
            w->getIndex()->addContigIndex(r.ci);
            r.ci = nullptr;
        }
        contig.clear();
    };
    for (;;) {
        const int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0)
            throw RuntimeError(formatError("%s: Failed to read from file %s, %s\n", owner.c_str(), path.c_str(),
                                           in->strerror()));
        if (n > 0) line.append(buf, (size_t)n);
        // A line longer than the buffer arrives in pieces and is collected until its newline or
        // the end of the file.
        if (n > 0 && line.back() != '\n') continue;
        if (line.empty()) break;
        if (line[0] != '#' && line != "\n") {
            // The last line of a file may lack its newline; without adding it, the first record of
            // the next part would be joined to it.
            if (line.back() != '\n') line += '\n';
            std::vector<std::string> col;
            size_t from = 0;
            // Splits off the first eight columns at most, up to INFO. If the tabs run out, the
            // last column ends before the newline.
            for (int k = 0; k < 8; ++k) {
                const size_t tab = line.find('\t', from);
                col.push_back(line.substr(from, (tab == std::string::npos ? line.size() - 1 : tab) - from));
                if (tab == std::string::npos) break;
                from = tab + 1;
            }
            // Position and REF are needed for the index, so a line that does not reach the ALT
            // column is refused.
            if (col.size() < 5)
                throw RuntimeError(formatError("%s: Invalid record in file %s\n", owner.c_str(), path.c_str()));
            // Turns the 1-based position into a 0-based half-open range: position 100 with REF AT
            // gives 99 to 101. Position 0 is held at 0 instead of going below it.
            const uint32_t start = (uint32_t)std::max(0L, strtol(col[1].c_str(), nullptr, 10) - 1);
            uint32_t end = start + (uint32_t)std::max<size_t>(col[3].size(), 1);
            if (col.size() >= 8) {
                const std::string& info = col[7];
                // Accepts END= only at the start of INFO or after a semicolon, so a key that
                // merely ends in END is not matched. The offset 4 or 5 skips the key and, if
                // present, the semicolon. END is 1-based and inclusive, which equals the 0-based
                // exclusive end, so END=150 is used as 150.
                const size_t at = info.rfind("END=", 0) == 0 ? 0 : info.find(";END=");
                if (at != std::string::npos) end = (uint32_t)strtol(info.c_str() + at + (at ? 5 : 4), nullptr, 10);
            }
            // A new name closes the previous contig's index before the next is begun.
            if (col[0] != contig) {
                endContig();
                contig = col[0];
                w->beginContig(contig.c_str());
            }
            // The scope spans the write of the line, so the index entry for start to end belongs
            // to exactly these bytes.
            VCFWriter::RecordScope scope(w, start, end);
            if (w->getOutput()->write(line.data(), (int64_t)line.size()) != (int64_t)line.size())
                throw RuntimeError(formatError("%s: Failed to write to file %s, %s\n", owner.c_str(), w->path.c_str(),
                                               w->getOutput()->strerror()));
        }
        line.clear();
        // Nothing more was read, so the leftover handled in this round was the last line.
        if (n == 0) break;
    }
}

}  // namespace

// Joins finished partial outputs into one, in the order given. VCF parts go through the writer,
// which also builds the index; text parts are joined line by line. If a step throws, the
// unfinished output is removed so that it cannot be taken for a complete one.
void TNsnv::mergePartialFiles(const std::vector<std::string>& parts) {
    const std::string& out = outputs[1];
    if (mergeText == 0) {
        GenomeIndex::Param param = VCFWriter::defaultParam();
        param.noOptimize = 0;
        std::unique_ptr<VCFWriter> w(new VCFWriter(name, param));
        // Partial files of the output's kind are appended through their indexes; with any other kind among them
        // every record is copied and indexed anew (a plain partial has no tabix index, a compressed one no .idx).
        const bool outGz = out.size() > 3 && out.compare(out.size() - 3, 3, ".gz") == 0;
        bool sameKind = true;
        // A single part of the other kind is enough to send every part down the slower path of
        // copying and indexing each record.
        for (const std::string& p : parts) sameKind = sameKind && bgzfFile(p) == outGz;
        try {
            w->open(out);
            if (sameKind) {
                for (const std::string& p : parts) w->merge(p);
            } else {
                // The header comes from the first part alone; header lines of the parts are
                // skipped by copyRecords().
                std::unique_ptr<IOHandle> in(parts.empty() ? nullptr : openMaybeBgzf(parts[0].c_str(), "r"));
                VCFHeader h;
                if (!in || !h.read(in.get()))
                    throw RuntimeError(formatError("%s: Failed to read the header of %s\n", name.c_str(),
                                                   parts.empty() ? "" : parts[0].c_str()));
                w->writeHeader(h);
                std::string contig;
                for (const std::string& p : parts) copyRecords(name, w.get(), p, contig);
                // copyRecords() leaves the last contig open, so its index is closed and handed
                // over here; otherwise it would be missing from the output's index.
                if (!contig.empty()) {
                    VCFWriter::Result r;
                    w->endContig(r);
                    if (r.ci && r.ci->count > 0) {
                        w->getIndex()->addContigIndex(r.ci);
                        r.ci = nullptr;
                    }
                }
            }
            w->close();
        } catch (...) {
            // The writer is destroyed first, so that it no longer holds the files when they are
            // removed.
            w.reset();
            // A dash names no file that could be removed. Both index names are tried, as the kind
            // of index depends on the output's compression.
            if (out != "-") {
                OutputFiles::removeOutput(out);
                OutputFiles::removeOutput(out + ".tbi");
                OutputFiles::removeOutput(out + ".idx");
            }
            throw;
        }
        return;
    }
    FILE* o = OutputFiles::openOutput(out, "w");
    if (!o) throw RuntimeError(name + ": Failed to open file " + out + ", " + strerror(errno));
    char* line = nullptr;
    size_t cap = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        FILE* in = fopen(parts[i].c_str(), "r");
        if (!in) {
            // Saved at once because free, fclose and the removal below may change errno before the
            // message is built.
            const int err = errno;
            free(line);
            fclose(o);
            OutputFiles::removeOutput(out);
            throw RuntimeError(name + ": Failed to open file " + parts[i] + ", " + strerror(err));
        }
        ssize_t n;
        // The first part is copied whole and later ones without their first two lines. In a
        // call-stats file these are the version line and the column names; in a WIG file they are
        // the track line and the first fixedStep line. WIG parts must therefore follow each other
        // without a gap.
        for (int k = 0; (n = getline(&line, &cap, in)) >= 0; ++k)
            if (i == 0 || k >= 2) fwrite(line, 1, (size_t)n, o);
        fclose(in);
    }
    // getline reuses and enlarges one buffer for all parts, so it is freed once at the end.
    free(line);
    if (ferror(o) | fclose(o)) {
        OutputFiles::removeOutput(out);
        throw RuntimeError(name + ": Failed to close file " + out + ", " + strerror(errno));
    }
}

// ---- init -----------------------------------------------------------------------------------------------------

void TNsnv::init() {
    // A partial-file merge has already been done in the constructor, and opening its output again
    // would overwrite it.
    if (ctx->mode == AlgoContext::kNonTraversal || ctx->mode == AlgoContext::kHelp) return;
    Algo::init();
    // Owned by this object and deleted in the destructor.
    if (!dbsnp.empty()) dbsnpCache = new VCFCache(dbsnp);
    for (const std::string& p : cosmic) cosmicCaches.push_back(new VCFCache(p));
    for (const std::string& p : pon) ponCaches.push_back(new VCFCache(p));
    for (int s = 0; s < 7; ++s) {
        if (outputs[s].empty()) continue;
        if (s == 1) {
            GenomeIndex::Param param = VCFWriter::defaultParam();
            // Set for a sharded run, in contrast to mergePartialFiles(), which clears it.
            param.noOptimize = ctx->mode == AlgoContext::kShardedTraversal;
            vcfWriter = new VCFWriter(name, param);
            vcfWriter->open(outputs[1]);
        } else {
            outputStreams[s] = OutputFiles::openOutput(outputs[s], "w");
            if (!outputStreams[s]) {
                // Prints the system's reason first, since the exception text does not contain it.
                perror(outputs[s].c_str());
                throw RuntimeError(name + ": failed to open output file");
            }
        }
    }
    if (outputStreams[0]) {
        // First of the two header lines in the call-stats file; the column names are the second.
        fprintf(outputStreams[0], "##tesarin %s\n", name.c_str());
        fputs(kCallStatsColumns, outputStreams[0]);
    }
    if (vcfWriter) {
        if (ctx->reference) {
            std::vector<Contig> contigs;
            ctx->reference->getContigs(contigs);
            // The contigs go to the header and, if the writer has one, to its index, both before
            // any record is written.
            header.setContigs(contigs, ctx->reference->assembly().c_str());
            char ref[1024];
            snprintf(ref, sizeof ref, "file://%s", ctx->reference->path().c_str());
            header.addKeyValue("reference", ref);
            if (vcfWriter->getIndex()) vcfWriter->getIndex()->setContigs(contigs);
        }
        auto filter = [&](const char* id, const char* text) {
            header.addItem("FILTER", id, "Description", text, (const char*)nullptr);
        };
        filter("PASS", "\"Accept as a confident somatic mutation\"");
        filter("REJECT", "\"Rejected as a confident somatic mutation\"");
        // These lines are declared only on request. The ids match kReasonNames, so a record can
        // carry the single reasons in its FILTER column.
        if (moreInfoInVcf) {
            filter("fstar_tumor_lod", "\"Rejected due to low fstar tumor lod\"");
            filter("nearby_gap_events", "\"Rejected due to nearby indels\"");
            filter("possible_contamination", "\"Rejected due to possible contamination\"");
            filter("germline_risk", "\"Rejected due to germline risk\"");
            filter("normal_lod", "\"Rejected due to low normal lod\"");
            filter("alt_allele_in_normal", "\"Rejected due to alt allele in normal\"");
            filter("clustered_read_position", "\"Rejected due to clustered read position\"");
            filter("strand_artifact", "\"Rejected due to strand artifact\"");
            filter("poor_mapping_region_mapq0", "\"Rejected due to too many mapq0 reads in poor_mapping_region\"");
            filter("poor_mapping_region_alternate_allele_mapq",
                   "\"Rejected due to low alternate_allele_mapq in poor_mapping_region\"");
            filter("seen_in_panel_of_normals", "\"Rejected due to panel_of_normals has the same variant\"");
            filter("triallelic_site", "\"Rejected due to triallelic site\"");
            header.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
            header.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
            header.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
        }
        header.addStandardFormat("AD");
        header.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
        header.addFormat("DP", "1", "Integer",
                         "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
        header.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
        header.addStandardFormat("GQ");
        header.addStandardFormat("GT");
        header.addStandardFormat("PL");
        header.addFormat("SS", "1", "Integer",
                         "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,"
                         "4=post-transcriptional modification,5=unknown\"");
        header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
        header.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
        header.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
        header.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
        if (moreInfoInVcf) {
            header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
            header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
        }
        // Fixes the order of the sample columns: tumor first, then the normal if there is one.
        header.addSample(tumor_sample.c_str());
        if (!normal_sample.empty()) header.addSample(normal_sample.c_str());
        // Has to be the last step for the VCF, as lines added to the header afterwards would not
        // reach the file.
        vcfWriter->writeHeader(header);
    }
    // Only the track line is written here. The fixedStep line needs the first covered position,
    // which merge() knows from the first piece.
    for (int s = 2; s < 7; ++s)
        if (outputStreams[s]) fputs("track type=wiggle_0 name=SomaticCoverage\n", outputStreams[s]);
}

// ---- per-piece merge ------------------------------------------------------------------------------------------

void TNsnv::copyTemp(const std::string& temp, FILE* out) {
    FILE* in = fopen(temp.c_str(), "r");
    if (!in) {
        perror(temp.c_str());
        throw RuntimeError(name + ": failed to open temp file");
    }
    char buffer[16384];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
        if (fwrite(buffer, 1, n, out) != n) {
            // Kept before fclose, which may change errno.
            const int err = errno;
            fclose(in);
            throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), temp.c_str(),
                                           strerror(err)));
        }
    fclose(in);
    unlink(temp.c_str());
}

// Adds one piece's files to the outputs and takes over the result, which is freed on return.
// Pieces must come in genome order, because the WIG tracks are continued from the previous piece
// and the VCF is appended. A null result changes nothing.
void TNsnv::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(static_cast<Result*>(result));
    bool needStep = false;
    // A WIG run lists values without positions, so a piece can follow on only if it starts exactly
    // where the last one ended. After a piece ending with nextPos 50000, one on the same contig
    // starting at 50000 needs no new line; one starting at 50010 gets a fixedStep line with
    // start=50011.
    if (!r->wig.empty) {
        // The first piece with coverage has nothing to follow and so needs the line in any case.
        if (wig.empty) {
            wig.firstContig = wig.lastContig = r->wig.firstContig;
            wig.firstPos = wig.nextPos = r->wig.firstPos;
            wig.empty = false;
            needStep = true;
        }
        if (wig.lastContig != r->wig.firstContig || r->wig.firstPos != wig.nextPos || verbose_wiggle_file)
            needStep = true;
        // Moves on for every non-empty piece, whether or not a new line was needed, and before the
        // files are copied. One decision thus serves all five tracks.
        wig.lastContig = r->wig.lastContig;
        wig.nextPos = r->wig.nextPos;
    }
    for (int s = 0; s < 7; ++s) {
        if (outputs[s].empty()) continue;
        // A result may carry fewer files than there are slots; a missing entry counts as an empty
        // name and is skipped.
        const std::string& t = s < (int)r->tempFiles.size() ? r->tempFiles[s] : std::string();
        if (t.empty()) continue;
        if (s == 1) {
            // The writer gets the result along with the file, so the result must still be alive at
            // this point.
            vcfWriter->mergeTempFile(r.get(), t);
            unlink(t.c_str());
        } else if (s >= 2 && r->wig.empty) {
            // A piece without covered positions adds nothing to a track, but its temporary file
            // still has to be deleted.
            unlink(t.c_str());
        } else {
            // WIG positions are 1-based, hence the + 1. The line must come before the values it
            // applies to.
            if (s >= 2 && needStep)
                fprintf(outputStreams[s], "fixedStep chrom=%s start=%d step=1\n", r->wig.firstContig.c_str(),
                        r->wig.firstPos + 1);
            copyTemp(t, outputStreams[s]);
        }
    }
}

// Finishes the outputs and reports write errors that show only on closing. A second call finds
// everything cleared and does nothing.
void TNsnv::close() {
    if (vcfWriter) {
        // If this throws, the pointer is still set and the destructor frees the writer.
        vcfWriter->close();
        delete vcfWriter;
        vcfWriter = nullptr;
    }
    for (int s = 0; s < 7; ++s) {
        FILE* f = outputStreams[s];
        if (!f) continue;
        // Cleared before closing, so that the destructor does not close the stream again if the
        // code below throws. Streams not yet reached are still closed there.
        outputStreams[s] = nullptr;
        // The error state is read before fclose, as the stream must not be used afterwards. An
        // earlier write error counts as a failure even if closing succeeds.
        const bool bad = ferror(f) != 0;
        if ((fclose(f) != 0) | bad) {
            OutputFiles::removeOutput(outputs[s]);
            throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", name.c_str(), outputs[s].c_str(),
                                           strerror(errno)));
        }
    }
}

// Reports the size of the VCF on disk, so the number is final only after close() has run.
void TNsnv::addStats(std::map<std::string, std::vector<std::string>>& stats) {
    if (outputs[1].empty()) return;
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", (long)getFileSize(outputs[1].c_str()));
    stats["output file size"].push_back(buf);
}

// The engine works with a reference to this object, which must therefore outlive it; the caller
// receives the new engine.
Algo::Engine* TNsnv::createEngine(const AlgoContext& c) { return new Engine(c, *this); }

namespace {
// A static object, so the algorithm is set up under its name at program start, without a call from
// elsewhere.
TemplateAlgoBuilder<TNsnv> tnsnvBuilder("TNsnv", "TNsnv");
}  // namespace
