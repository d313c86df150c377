// Per-sample, per-contig coverage files (".bpu": one unsigned 32-bit little-endian count per 1-based position,
// no header), their cache of open files, and window means. The system only reads these files.
//
// Threading: the maps are used from the detection driver's thread only. Errors: open, seek and short reads raise
// RuntimeError; a missing file is recorded once and reads as zeros.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct CoverageFile {
    uint64_t size = 0;              // bytes
    std::shared_ptr<FILE> handle;   // null when the file does not exist
    std::string path;
};
using CoverageFileMap = std::map<std::string, CoverageFile>;

CoverageFile& OpenCoverageFile(CoverageFileMap& files, const std::string& prefix, const std::string& contig);
float MeanCoverage(CoverageFileMap& files, const std::string& prefix, unsigned start, unsigned end,
                   const std::string& contig);
std::vector<float> SampleMeanCoverages(std::vector<CoverageFileMap>& files, const std::vector<std::string>& prefixes,
                                       unsigned a, unsigned b, const std::string& contig, const std::string& mateContig);
// value[1] / value[0] for exactly two values, else -1.
float CoverageRatio(const std::vector<float>& values);
