// The parameter blocks of Somavane's small-variant part, as its option parser fills them: plain data, read by the
// small-variant caller; and the process-wide thresholds of the synthetic mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// These structs carry an option set from the parser into the small-variant caller, which turns the
// numeric fields into its engine's arguments and keeps a copy for settings that have no argument.
// The second block holds samples, files and annotation lists, where an empty string or list means
// the item was not given. Default values matter beyond initialisation, because the caller compares
// some fields with a default-constructed block to see whether they were changed. The synthetic
// thresholds sit outside both blocks as one mutable table shared by the process.
struct TNhaplotyperNovoParam {
    int min_map_qual[3] = {20, 20, 20};
    int min_base_qual = 15;
    int min_base_qual_asm = 20;
    int min_clip_len = 10;
    // Indexes the model names in the caller, so 3 gives CONSERVATIVE; a value outside 0 to 3
    // passes no model at all. A non-empty pcr_indel_model_file takes precedence over it.
    int pcr_indel_model = 3;  // NONE 0, HOSTILE 1, AGGRESSIVE 2, CONSERVATIVE 3
    std::string pcr_indel_model_file;
    int phasing = 1;
    int phmm_chunk_size = 1000;
    std::string phmm_param;
    int prune_factor = 2;
    double prune_init_err = 0.001;
    double prune_min_lod = 1.0;
    double prune_min_seed_lod = 4.0;
    int prune_max_variants = 100;
    int trim_adaptor = 1;
    int trim_soft_clip = 0;
    int clip_by_minbq = 1;
    std::string trim_primer;
    int assemble_mode = 1;
    int resample_depth = 10000;
    int resample_read_len = 100;
    std::vector<int> kmer_sizes = {10, 25};
    int fg_min_base_qual = 15;
    int fg_min_depth = 0;
    int fg_min_indel_support = 2;
    double fg_min_indel_ratio = 0.03;
    int fg_min_snp_support = 2;
    double fg_min_snp_ratio = 0.03;
    int fg_min_scaffold_support = 0;
    int fg_max_haplotype = 128;
    int fg_extend_softclip = 0;
    int fg_extend_softclip_thresh = -10;
    float min_init_tumor_lod = 4.0f;
    double min_init_normal_lod = 0.5;
    // Changing this default also changes which value counts as "not set" when the engine's
    // arguments are built.
    float min_tumor_lod = 6.3f;
    double min_normal_lod = 2.2;
    float min_dbsnp_normal_lod = 5.5f;
    int max_normal_alt_cnt = 1;
    int max_normal_alt_qsum = 20;
    double max_normal_alt_frac = 0.03;
    float min_tumor_allele_frac = 0.03f;
    double filter_t_alt_frac = 0.03;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    int contamination_downsample_mode = 1;
    double min_normalLOD_active = 1.0;
    int max_normalAlt_active = 4;
    double max_fisher_pv_active = 0.0;
    int no_mapq_cap = 0;
    int ignore_normal_lod_loc = 0;
    int filter_str_contraction = 0;
    double max_error_per_read = 2.0;
    int keep_overlap = 1;
    int ann_entropy = 0;
    int syn_mode = 0;
    std::string read_flag_mask;
};

struct TNhaplotyperNovoInputs {
    std::string normal_sample;
    std::string tumor_sample;
    std::string dbsnp;
    std::string area_info;
    std::string output;  // empty: tmp_output is written
    std::string bam_output;
    std::vector<std::string> cosmic;
    std::vector<std::string> pon;
    std::vector<std::string> annotations;
    std::string command_line;
    std::string given;
    std::string tmp_output;
};

// The synthetic-mode thresholds: groups snv, indel, snv:chrx, indel:chrx; 14 values each.
constexpr int kSynThresholdCount = 14;
extern const char* const kSynThresholdNames[kSynThresholdCount];
extern const char* const kSynGroupPrefixes[4];
// Rows follow kSynGroupPrefixes and columns follow kSynThresholdNames, so reordering either name
// table reassigns the values.
extern double gSynThresholds[4][kSynThresholdCount];
