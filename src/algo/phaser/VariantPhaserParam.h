// The phasing options, held by the algo and read (only) by its engines on the walker threads.
#pragma once

#include <cstdint>
#include <string>

struct VariantPhaserParam {
    uint32_t read_flag_mask = 0x360704;
    uint32_t read_flag_fixed = 0x360204;
    int32_t var_type = 1;
    int32_t ploidy = 2;
    double call_conf = 30.0;
    int32_t exec_lag = 10000;
    int32_t max_region_size = 100000000;
    int32_t max_region_vars = 50000000;
    int32_t min_region_link = 1;
    bool trust_input_gt = false;
    int32_t prune_factor = 3;
    double prune_ratio = 0.15;
    bool write_unphased = true;
    int32_t min_phase_depth = 0;
    double min_phase_depth_ratio = 0.2;
    double min_phase_relative_ratio = 0.2;
    double max_poor_depth_ratio = 1.0;
    int32_t ignore_del_len = 300;
    std::string out_bed;
    bool output_bed_tag = false;
    int32_t max_depth = 0;
};
