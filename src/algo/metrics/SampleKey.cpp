/*
 * Builds the printed names of partitions and samples by walking the attribute bits from 0 to 4, so
 * the order of the parts is fixed.
 */
#include "algo/metrics/SampleKey.h"

const char* const kAttributeNames[kAttributeCount] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kAttributeTags[kAttributeCount] = {"sm", "rg", "lb", "pl", "cn"};

std::string partitionName(int mask) {
    std::string out;
    for (int i = 0; i < kAttributeCount; ++i) {
        if (!(mask & (1 << i))) continue;
        if (!out.empty()) out += '_';
        out += kAttributeNames[i];
    }
    return out;
}

namespace {
const std::string& valueOf(const AttributeValues& values, int attribute, int32_t index) {
    // Static, because the function returns a reference that must outlive the call.
    static const std::string null = "null";
    const auto& list = values[static_cast<size_t>(attribute)];
    return index < 0 || static_cast<size_t>(index) >= list.size() ? null : list[static_cast<size_t>(index)];
}
}  // namespace

std::string sampleName(const SampleKey& key, const AttributeValues& values) {
    // The sample value leads whether or not bit 0 is set: mask 2 gives "S1_rg_A", and a missing
    // sample "null_rg_A".
    std::string out = valueOf(values, 0, key.attributes->index[0]);
    for (int i = 1; i < kAttributeCount; ++i) {
        if (!(key.mask & (1 << i))) continue;
        out += '_';
        out += kAttributeTags[i];
        out += '_';
        out += valueOf(values, i, key.attributes->index[static_cast<size_t>(i)]);
    }
    return out;
}
