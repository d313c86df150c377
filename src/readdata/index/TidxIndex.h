// LinearIndex: the "TIDX" region index of an uncompressed variant file, stored as the data path plus ".idx" in
// the version-3 Tribble feature-index layout. Every contig has linear bins (type 1) or an interval tree (type 2);
// new indexes take the type from the environment variable VCF_INDEX_TYPE, read once per process.
//
// The header records the data file's size and modification time: a size that differs on load is an error, a
// data file newer than the index only a warning. Contig names and lengths travel as "DICT:<name>" properties.
// Ownership, threading and errors: as GenomeIndex (load/save print one message and return false).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class LinearIndex : public GenomeIndex {
public:
    static constexpr int32_t kMagic = 0x58444954;  // "TIDX" in file order
    static constexpr int32_t kLinearType = 1;
    static constexpr int32_t kTreeType = 2;
    static constexpr int64_t kUnknown = 0xFFFFFFFF;  // recorded size or time of a data file that cannot be stat-ed

    struct Header {
        int32_t magic = kMagic;
        int32_t type = kLinearType;
        int32_t version = 3;
        std::string path;
        int64_t fileSize = kUnknown;
        int64_t timestamp = kUnknown;  // milliseconds
        std::string md5;
        int32_t flags = 0;
        std::vector<std::pair<std::string, std::string>> properties;
    };

    Header header;
    int32_t binWidth;   // of new linear per-contig indexes: 8000, or 128000 with wideBins
    double threshold;   // optimisation threshold at save: 100, or 0 with noOptimize

    explicit LinearIndex(const Param& param);

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) override;
    bool load(const char* path) override;
    bool save(const char* path) override;
};
