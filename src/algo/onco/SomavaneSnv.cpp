// TNhaplotyperNovo: Somavane's settings as the local-assembly caller's arguments, and its close.
#include "algo/onco/SomavaneSnv.h"

#include <cstdio>

#include "base/OutputFiles.h"

namespace {

std::string number(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

const char* const kPcrModels[4] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};

}  // namespace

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
    integer("min_map_qual", p.min_map_qual[0]);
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
    if (p.trim_soft_clip) w.push_back("--trim_soft_clip");
    integer("assemble_mode", p.assemble_mode);
    integer("resample_depth", p.resample_depth);
    integer("resample_read_len", p.resample_read_len);
    std::string kmers;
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
    if (p.min_init_tumor_lod != defaults.min_init_tumor_lod) opt("min_init_tumor_lod", number(p.min_init_tumor_lod));
    if (p.min_tumor_lod != defaults.min_tumor_lod) opt("min_tumor_lod", number(p.min_tumor_lod));
    opt("min_normal_lod", number(p.min_normal_lod));
    opt("tumor_contamination_frac", number(p.tumor_contamination_frac));
    opt("normal_contamination_frac", number(p.normal_contamination_frac));
    integer("contamination_downsample_mode", p.contamination_downsample_mode);
    opt("max_error_per_read", number(p.max_error_per_read));
    if (!p.read_flag_mask.empty()) opt("read_flag_mask", p.read_flag_mask);
    if (!in.pon.empty()) opt("pon", in.pon.front());
    if (!in.bam_output.empty()) opt("bam_output", in.bam_output);
    if (!in.given.empty()) opt("given", in.given);
    w.push_back(vcf);
    argv.clear();
    for (std::string& s : w) argv.push_back(s.data());
    argv.push_back(nullptr);
}

TNhaplotyperNovo::TNhaplotyperNovo(const AlgoContext& ctx, const std::string& name, const TNhaplotyperNovoParam& p,
                                   const TNhaplotyperNovoInputs& in, const std::string& vcf)
    : CallerArguments(name, p, in, vcf),
      TNhaplotyper2(ctx, (int)words.size(), CallerArguments::argv.data(), false) {
    // Adaptor trimming is on in the engine unless turned off here (the engine has no option for it).
    if (!p.trim_adaptor) param.clip_flags &= ~2;
}

TNhaplotyperNovo::~TNhaplotyperNovo() = default;

void TNhaplotyperNovo::close() {
    TNhaplotyper2::close();
    if (ctx->mode == AlgoContext::kHelp) return;
    OutputFiles::removeOutput(output + ".stats");
    std::remove((output + ".stats").c_str());
}
