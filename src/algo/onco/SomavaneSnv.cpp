// TNhaplotyperNovo: Somavane's settings as the local-assembly caller's arguments, and its close.
#include "algo/onco/SomavaneSnv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <memory>

#include "algo/annotator/Annotator.h"
#include "algo/onco/TNhaplotyper.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VariantContext.h"

namespace {

// Seventeen significant digits let a double survive the trip through text unchanged: 0.03 is
// written as 0.029999999999999999 and reads back as the same value. Fewer digits could shift a
// threshold slightly.
std::string number(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The position is the numeric code of pcr_indel_model, so the order must stay as it is.
const char* const kPcrModels[4] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};

}  // namespace

// Rebuilds both vectors from scratch: words owns the text and argv only points into it. After this
// returns, words must not be changed, and a copy of the struct would have an argv that still
// points into the original's strings.
void somavane_snv::CallerArguments::build(const std::string& name, const TNhaplotyperNovoParam& p,
                                          const TNhaplotyperNovoInputs& in, const std::string& vcf) {
    std::vector<std::string>& w = words;
    w.clear();
    w.push_back(name);
    auto opt = [&](const char* key, const std::string& value) {
        w.push_back(std::string("--") + key);
        w.push_back(value);
    };
    auto integer = [&](const char* key, int v) { opt(key, std::to_string(v)); };
    if (!in.tumor_sample.empty()) opt("tumor_sample", in.tumor_sample);
    if (!in.normal_sample.empty()) opt("normal_sample", in.normal_sample);
    integer("min_base_qual", p.min_base_qual);
    // Only the first of the three mapping-quality values reaches the engine this way.
    integer("min_map_qual", p.min_map_qual[0]);
    // The file wins over the numeric model. A code such as -1 with no file adds no option, which
    // leaves the engine's own setting in place.
    if (!p.pcr_indel_model_file.empty())
        opt("pcr_indel_model", p.pcr_indel_model_file);
    else if (p.pcr_indel_model >= 0 && p.pcr_indel_model < 4)
        opt("pcr_indel_model", kPcrModels[p.pcr_indel_model]);
    integer("phasing", p.phasing);
    integer("phmm_chunk_size", p.phmm_chunk_size);
    if (!p.phmm_param.empty()) opt("phmm_param", p.phmm_param);
    integer("prune_factor", p.prune_factor);
    opt("prune_init_err", number(p.prune_init_err));
    opt("prune_min_lod", number(p.prune_min_lod));
    opt("prune_min_seed_lod", number(p.prune_min_seed_lod));
    integer("prune_max_variants", p.prune_max_variants);
    // The only option here without a value word, so it bypasses opt() and is present or absent
    // instead of 1 or 0.
    if (p.trim_soft_clip) w.push_back("--trim_soft_clip");
    integer("assemble_mode", p.assemble_mode);
    integer("resample_depth", p.resample_depth);
    integer("resample_read_len", p.resample_read_len);
    std::string kmers;
    // The comma is added only once the text is non-empty, so {10, 25} becomes "10,25" with no
    // leading separator.
    for (int k : p.kmer_sizes) kmers += (kmers.empty() ? "" : ",") + std::to_string(k);
    if (!kmers.empty()) opt("kmer_sizes", kmers);
    integer("fg_min_base_qual", p.fg_min_base_qual);
    integer("fg_min_depth", p.fg_min_depth);
    integer("fg_min_indel_support", p.fg_min_indel_support);
    opt("fg_min_indel_ratio", number(p.fg_min_indel_ratio));
    integer("fg_min_snp_support", p.fg_min_snp_support);
    opt("fg_min_snp_ratio", number(p.fg_min_snp_ratio));
    integer("fg_min_scaffold_support", p.fg_min_scaffold_support);
    integer("fg_max_haplotype", p.fg_max_haplotype);
    integer("fg_extend_softclip", p.fg_extend_softclip);
    integer("fg_extend_softclip_thresh", p.fg_extend_softclip_thresh);
    // The engine's log-odds scale is its own: Somavane's thresholds apply only when they are not the defaults.
    const TNhaplotyperNovoParam defaults;
    // Exact comparison of floats works because an untouched field holds the very same literal as
    // defaults. A user who asks for 4.0 explicitly therefore looks the same as one who gave
    // nothing, and the engine's own threshold applies.
    if (p.min_init_tumor_lod != defaults.min_init_tumor_lod) opt("min_init_tumor_lod", number(p.min_init_tumor_lod));
    if (p.min_tumor_lod != defaults.min_tumor_lod) opt("min_tumor_lod", number(p.min_tumor_lod));
    opt("min_normal_lod", number(p.min_normal_lod));
    opt("tumor_contamination_frac", number(p.tumor_contamination_frac));
    opt("normal_contamination_frac", number(p.normal_contamination_frac));
    integer("contamination_downsample_mode", p.contamination_downsample_mode);
    opt("max_error_per_read", number(p.max_error_per_read));
    if (!p.read_flag_mask.empty()) opt("read_flag_mask", p.read_flag_mask);
    // One file is enough here, since the constructor afterwards replaces the engine's list with
    // the full one.
    if (!in.pon.empty()) opt("pon", in.pon.front());
    if (!in.bam_output.empty()) opt("bam_output", in.bam_output);
    if (!in.given.empty()) opt("given", in.given);
    w.push_back(vcf);
    argv.clear();
    // This must follow the last push_back: growing words can move its strings, and short strings
    // keep their characters inside the object, so pointers taken earlier would dangle.
    for (std::string& s : w) argv.push_back(s.data());
    // The closing null follows the C convention for argv and is not counted in the argument count,
    // which the constructor takes from words.size().
    argv.push_back(nullptr);
}

// CallerArguments is the first base class, so words and argv are complete before TNhaplotyper2 is
// handed them; swapping the bases in the class declaration would pass it vectors that are not yet
// constructed. The body then applies what the arguments cannot express, so it has to run after the
// engine's own set-up.
TNhaplotyperNovo::TNhaplotyperNovo(const AlgoContext& ctx, const std::string& name, const TNhaplotyperNovoParam& p,
                                   const TNhaplotyperNovoInputs& in, const std::string& vcf)
    : CallerArguments(name, p, in, vcf),
      TNhaplotyper2(ctx, (int)words.size(), CallerArguments::argv.data(), false) {
    // Adaptor trimming is on in the engine unless turned off here (the engine has no option for it).
    if (!p.trim_adaptor) param.clip_flags &= ~2;
    // The strand table is not one of this caller's annotations (and its '|' lists are not VCF numbers).
    removeInfoAnnotation("AS_SB_TABLE");
    novo = p;
    // Every panel-of-normals file of the list (the command line gives the last --pon only).
    if (!in.pon.empty()) pon = in.pon;
    // Paths are only stored during construction; init() opens the files, and skips them in help
    // mode.
    areaInfoPath = in.area_info;
    // The caller's selection starts empty (none of the engine's or the generic callers' defaults is one of its
    // annotations); the user's list applies to it, then the header step adds the caller's own keys.
    // The caller's own annotators (and the standard ones) serve its keys, not the local-assembly engine's.
    ownAnnotators = true;
    infoKeys.clear();
    formatKeys.clear();
    setAnnotations(in.annotations);
    dbsnpPath = in.dbsnp;
    cosmicPaths = in.cosmic;
}

// Chooses the annotations and opens the dbSNP and COSMIC prototypes before the base initialises,
// then creates the area table last. Help mode still selects annotations but opens none of these
// files.
void TNhaplotyperNovo::init() {
    selectCallerAnnotations();
    if (ctx->mode != AlgoContext::kHelp && !dbsnpPath.empty()) dbsnpCache.reset(new VCFCache(dbsnpPath));
    if (ctx->mode != AlgoContext::kHelp)
        for (const std::string& c : cosmicPaths) cosmicCaches.emplace_back(new VCFCache(c));
    TNhaplotyper2::init();
    // Leaving here keeps areaInfo null, which is how merge() and close() know there is no table to
    // handle.
    if (ctx->mode == AlgoContext::kHelp || areaInfoPath.empty()) return;
    areaInfo = OutputFiles::openOutput(areaInfoPath, "w");
    if (!areaInfo) throw RuntimeError(name + ": failed to create area info file.");
    // Stored area lines are written later exactly as they are, so they must bring these eleven
    // tab-separated columns in this order, and their own line ends.
    fputs("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\t"
          "entropy\thap_cnt\tphase_span\n",
          areaInfo);
}

// Writes the piece's stored area lines, then lets the base merge its result. Nothing is sorted
// here: the table is in piece order only as long as the pieces are merged in that order.
void TNhaplotyperNovo::merge(const Shard& shard, Algo::Result* result) {
    if (areaInfo) {
        std::string text;
        {
            // The lock covers just the map lookup and removal; the file write below runs without
            // it, so threads that need the map do not wait for the disk.
            std::lock_guard<std::mutex> lock(areaMutex);
            auto it = areaPieces.find(shard.index);
            if (it != areaPieces.end()) {
                // Swapping takes the text without copying it, and the erase keeps the map down to
                // pieces that are still waiting.
                text.swap(it->second);
                areaPieces.erase(it);
            }
        }
        // A piece without lines writes nothing and is not an error, while a short write stops the
        // run before the base merges the piece.
        if (!text.empty() && fwrite(text.data(), 1, text.size(), areaInfo) != text.size())
            throw RuntimeError(name + ": Failed to write to file " + areaInfoPath + ": " + strerror(errno));
    }
    TNhaplotyper2::merge(shard, result);
}

// Covers runs that end before close() has dealt with the table. The result of fclose is ignored
// because a destructor must not throw.
TNhaplotyperNovo::~TNhaplotyperNovo() {
    if (areaInfo) fclose(areaInfo);
}

// The base closes its outputs first; if that throws, the area table is still open and is left to
// the destructor.
void TNhaplotyperNovo::close() {
    TNhaplotyper2::close();
    if (ctx->mode == AlgoContext::kHelp) return;
    if (areaInfo) {
        const bool failed = fclose(areaInfo) != 0;
        // Cleared before the failure test, because fclose gives up the stream even when it fails
        // and the destructor would otherwise close it a second time.
        areaInfo = nullptr;
        // Buffered data may only reach the disk during fclose, so a failure here can mean a
        // truncated table, which is removed rather than left behind.
        if (failed) {
            OutputFiles::removeOutput(areaInfoPath);
            throw RuntimeError(name + ": Failed to close file " + areaInfoPath + ": " + strerror(errno));
        }
    }
    // Dropped through the output staging: a file of that name that was there before the run stays.
    OutputFiles::removeOutput(output + ".stats");
}

// ---- header and FILTER --------------------------------------------------------------------------------------

const std::vector<std::string> somavane_snv::kNoValues;

// The descriptions include their own quotation marks because they go into the header as they
// stand. callFilters() sets seven of these IDs and must spell them as here; clustered_events,
// homologous_mapping_event and multi_event_alt_allele_in_normal are declared but not set by it.
// The size 11 is repeated in the extern declaration and must change with it.
const char* const somavane_snv::kFilterLines[11][2] = {
    {"PASS", "\"Accept as a confident somatic mutation\""},
    {"alt_allele_in_normal", "\"Evidence seen in the normal sample\""},
    {"clustered_events", "\"Clustered events observed in the tumor\""},
    {"germline_risk", "\"Evidence indicates this site is germline, not somatic\""},
    {"homologous_mapping_event", "\"More than three events were observed in the tumor\""},
    {"multi_event_alt_allele_in_normal", "\"Multiple events observed in tumor and normal\""},
    {"panel_of_normals", "\"Seen in at least 2 samples in the panel of normals\""},
    {"str_contraction", "\"Site filtered due to contraction of short tandem repeat region\""},
    {"t_lod_fstar", "\"Tumor does not meet likelihood threshold\""},
    {"triallelic_site", "\"Site filtered because more than two alt alleles pass tumor LOD\""},
    {"low_t_alt_frac", "\"Site filtered due to low alt allele fraction\""},
};

// The rules are independent, so one call can collect several IDs. The set is added to and never
// cleared, so values already in it remain.
void somavane_snv::callFilters(const CallValues& v, const FilterParam& p, std::set<std::string>& out) {
    // The comparison is strict: with a threshold of 2.2, a normal log-odds of exactly 2.2 passes.
    // Without a normal sample the rule is skipped, since nlod would just be its initial 0.
    if (v.haveNormal && v.nlod < p.normal_lod) out.insert("germline_risk");
    if (v.passingAlleles > 1) out.insert("triallelic_site");
    // The cast puts both sides in float precision. 6.3f is about 6.3000002, so a double of 6.3
    // would fall below it and be filtered at its own threshold; as floats the two are equal and
    // the call passes.
    if ((float)v.tlod < p.min_tumor_lod) out.insert("t_lod_fstar");
    if (v.tumorAf < p.filter_t_alt_frac) out.insert("low_t_alt_frac");
    // detect_pon switches off this rule and the two after it, while the four above still apply.
    if (!p.detect_pon && v.inPon) out.insert("panel_of_normals");
    // Either the count or the fraction must reach its limit, and the quality sum must also exceed
    // its own. With limits 1, 0.03 and 20, one alternative read with a sum of 30 is filtered, but
    // one with a sum of exactly 20 is not.
    if (!p.detect_pon && v.haveNormal &&
        (v.normalAltCount >= p.max_normal_alt_cnt || v.normalAf >= p.max_normal_alt_frac) &&
        v.normalAltQualSum > p.max_normal_alt_qsum)
        out.insert("alt_allele_in_normal");
    if (!p.detect_pon && p.filter_str_contraction && v.strContraction) out.insert("str_contraction");
}

// True when the reference has exactly one more repeat than the first alternative: unit "CA" with
// counts 6 and 5 matches, while 5 and 6 or 7 and 5 do not. Single-base units and lists of fewer
// than two counts give false, and counts after the second are ignored.
bool somavane_snv::isStrContraction(const std::string& unit, const std::vector<std::string>& repeats) {
    if (unit.size() <= 1 || repeats.size() < 2) return false;
    return atoi(repeats[0].c_str()) - atoi(repeats[1].c_str()) == 1;
}

// Called at the start of init(), after the constructor has applied the user's list, so these keys
// are added on top of that selection.
void TNhaplotyperNovo::selectCallerAnnotations() {
    for (const char* k : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"}) addFormatAnnotation(k);
    for (const char* k : {"RPA", "RU", "STR"}) addInfoAnnotation(k);
    for (const char* k : {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS",
                          "NBQPS"})
        addFormatAnnotation(k);
    // The explicit removal matters when phasing is off but the user's list has named one of these
    // keys.
    for (const char* k : {"PID", "PGT"}) {
        if (novo.phasing)
            addFormatAnnotation(k);
        else
            removeFormatAnnotation(k);
    }
    addInfoAnnotation("FS");
    addInfoAnnotation("SOR");
}

// Declares the caller's own header lines, then rebuilds the sample columns and the two index
// tables that link them to the input samples.
void TNhaplotyperNovo::addHeaderLines() {
    // All eleven lines are declared whichever filters are switched on.
    for (const auto& f : somavane_snv::kFilterLines) header.addItem("FILTER", f[0], "Description", f[1], nullptr);
    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    for (const char* k : {"GQ", "GT", "PL"}) header.addStandardFormat(k);
    header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
    header.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
    header.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
    if (novo.ann_entropy) header.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
    header.addFormat("AFDP", "1", "Integer", "\"Read depth to calculate AF\"");
    header.addFormat("DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\"");
    header.addFormat("ALTHC", "1", "Integer", "\"Depth of high confidence alt\"");
    header.addFormat("AFLOWMQ", "1", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\"");
    header.addFormat("AFDPLOWMQ", "1", "Integer", "\"Read depth to calculate AF with low mapq reads\"");
    header.addFormat("DPHCLOWMQ", "1", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\"");
    header.addFormat("ALTHCLOWMQ", "1", "Integer", "\"Depth of high confidence alt with low mapq reads\"");
    header.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
    header.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
    header.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
    // True from mode 3 upwards. Only these INFO keys depend on the mode; the low-mapping-quality
    // FORMAT keys above are declared in every mode.
    if (novo.syn_mode > 2) {
        header.addInfo("NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\"");
        header.addInfo("NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\"");
        header.addInfo("TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\"");
        header.addInfo("PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\"");
        header.addInfo("PVLOWMQ2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads with lowmq\"");
    }
    // Sample columns: the tumor first, then the normal.
    samples.clear();
    sampleIds.clear();
    // One slot per input sample, where -1 means the sample has no output column; without reads the
    // table is empty.
    sampleIndex.assign(ctx->reads ? ctx->reads->samples().size() : 0, -1);
    header.samples.clear();
    // Keeps both directions in step: sampleIds goes from column to input sample, sampleIndex back
    // again. With three inputs, tumor 2 and normal 0, they end as {2, 0} and {1, -1, 0}.
    auto column = [&](const std::string& s, int idx) {
        // This must come before the push_back, while samples.size() is still the number of the new
        // column. An index outside the table still gets a column but no reverse entry.
        if (idx >= 0 && (size_t)idx < sampleIndex.size()) sampleIndex[(size_t)idx] = (int)samples.size();
        samples.push_back(s);
        sampleIds.push_back(idx);
        header.addSample(s.c_str());
    };
    column(tumor_sample, tumor_index);
    // The column exists only when the normal has an input index, and an unnamed normal is then
    // written as NORMAL. The tumor is always column 0.
    if (normal_index >= 0) column(normal_sample.empty() ? "NORMAL" : normal_sample, normal_index);
}

// The engine keeps a reference to this caller, so the caller must outlive every engine it creates.
Algo::Engine* TNhaplotyperNovo::createEngine(const AlgoContext& c) { return new somavane_snv::NovoEngine(c, *this); }
