// Read-group attributes, partitions and sample keys of the coverage metrics.
//
// A partition is a mask of the five read-group attributes (sample 1, readgroup 2, library 4, platform 8,
// center 16); a sample of a partition is one distinct combination of the selected attributes, identified by a
// SampleKey. Keys point at the ReadGroupAttributes records of the algo, which outlive every key; the value
// lists (attributeValues) name the indices. Threading: immutable after the algo's construction.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kAttributeCount = 5;
// Names ("sample", "readgroup", "library", "platform", "center") and tags ("sm", "rg", "lb", "pl", "cn") of
// the attributes, by index; attribute i has the mask bit 1 << i.
extern const char* const kAttributeNames[kAttributeCount];
extern const char* const kAttributeTags[kAttributeCount];

// For one read group: the index of its value in each attribute's value list, -1 when it lacks the field.
struct ReadGroupAttributes {
    std::array<int32_t, kAttributeCount> index{{-1, -1, -1, -1, -1}};
};

using AttributeValues = std::array<std::vector<std::string>, kAttributeCount>;

struct SampleKey {
    const ReadGroupAttributes* attributes = nullptr;
    int mask = 0;
};

// Orders keys by the attribute indices selected by the mask, index 0 to 4 in turn; keys equal in every
// selected attribute are the same sample.
struct SampleKeyLess {
    bool operator()(const SampleKey& a, const SampleKey& b) const {
        const int mask = a.mask;
        for (int i = 0; i < kAttributeCount; ++i) {
            if (!(mask & (1 << i))) continue;
            const int32_t x = a.attributes->index[i], y = b.attributes->index[i];
            if (x != y) return x < y;
        }
        return false;
    }
};

// The attribute names of the set bits joined with "_": 5 gives "sample_library".
std::string partitionName(int mask);

// The sample value (or "null"), then "_<tag>_<value>" for each of attributes 1 to 4 selected by the mask.
std::string sampleName(const SampleKey& key, const AttributeValues& values);
