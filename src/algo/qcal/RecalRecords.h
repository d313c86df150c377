// The records shared by every stage of base quality recalibration: the argument set of a run (written to and
// read from the Arguments table and the partial count file), the count cell of one covariate combination, the
// event types and the quality slots.
//
// Plain values: copyable, no ownership, no locking. Error counts are int64 fixed point with 24 fractional bits,
// so that sums over threads and files are exact and independent of the order of addition.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qcal {

// Event types in their fixed order; every per-event loop runs M, I, D.
enum MUTATION : int { MISMATCH = 0, INSERTION = 1, DELETION = 2 };
constexpr int kEventCount = 3;
constexpr char kEventLetters[] = "MID";

// Quality slots per event: slot i is quality i for mismatches and the Phred+33 character i for indels.
constexpr int kQualityCount = 94;
constexpr int kMaxQuality = 93;
// Bases below this quality are neither observations nor errors.
constexpr int kMinCountedQuality = 6;
// The quality slot of an indel quality when the read has no BI/BD tag: 45 + 33.
constexpr uint8_t kDefaultIndelSlot = 78;

// Fixed point of the error counts.
constexpr double kErrorScale = 16777216.0;  // 2^24
// Nearest multiple of 2^-24, halfway cases to even (the default rounding mode).
inline int64_t toFixed(double errors) { return (int64_t)std::nearbyint(errors * kErrorScale); }
inline double fromFixed(int64_t errors) { return (double)errors / kErrorScale; }

// Quality score shown in the table for a slot of an event.
inline int slotToQuality(int event, int slot) { return event == MISMATCH ? slot : slot - 33; }

struct RecalArguments {
    int32_t maximum_quality = 93;
    std::string binary_tag_name;
    std::vector<std::string> covariate;
    std::string default_platform;
    int8_t deletions_default_quality = 45;
    std::string force_platform;
    int32_t indels_context_size = 3;
    int8_t insertions_default_quality = 45;
    int8_t low_quality_tail = 2;
    int32_t maximum_cycle_value = 500;
    int32_t mismatches_context_size = 2;
    int8_t mismatches_default_quality = -1;
    bool no_standard_covs = false;
    int32_t quantizing_levels = 16;
    double prior = -1.0;
    bool run_without_dbsnp = false;
    int32_t min_qual = 6;
    int32_t apply_quantization_levels = 0;
    int8_t tail_quality_threshold = 2;
};

// One recalibration cell. A new counting record is {0.0, -1.0, 0, 0}.
struct QCalDataUnit {
    double reportedQuality = 0.0;
    double empiricalQuality = -1.0;
    int64_t observations = 0;
    int64_t errors = 0;  // fixed point, see kErrorScale
};
static_assert(sizeof(QCalDataUnit) == 32, "partial count files store records as 32-byte blocks");

}  // namespace qcal
