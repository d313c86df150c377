// The settings of the UMI error models (the error-model block of the UMI parameters): training modes and
// sizes, quality and depth floors of the training data, and the repeat settings. Plain data, copied by every
// model that uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace UMI_MODEL {

struct ErrorModelParam {
    int32_t err_model_mode = 3;
    int32_t model_debug = 0;
    int32_t reserved1 = 0;
    int32_t indel_err_cutoff = 10;
    int32_t rep_len_thresh = 10;
    int32_t max_rep_unit_len = 0;
    int32_t err_model_train_min_base_qual = 10;
    int32_t requested_train_min_base_qual = -1;
    int32_t reserved2 = 0;
    int32_t locus_min_depth = 1000;
    int32_t locus_max_sites = 1000000;
    double locus_max_delta = 1.0;
    int32_t err_model_train_mode = 1;
    int32_t indel_err_model_train_mode = 2;
    int64_t err_model_train_data_size = 2000000;
    int64_t err_model_min_train_data_size = 100;
    int64_t indel_err_model_train_data_size = 10000000;
    int64_t indel_err_model_min_train_data_size = 1000;
    double indel_err_ext = 0.1;
    std::shared_ptr<void> reserved3;
    int32_t max_repeat_unit_size = 2;
    int32_t min_repeat_count = 4;
    int32_t max_repeat_count = 100;
    int32_t repeat_min_map_qual = 20;
    int32_t repeat_min_group_count = 100;
    double repeat_min_decay = 1.5;
    std::string repeat_detail;
    std::string repeat_model;
};

}  // namespace UMI_MODEL
