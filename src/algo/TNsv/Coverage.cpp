// Coverage files and window coverage.
#include "algo/TNsv/Coverage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exception.h"

// Serves mean depth over a window from per-contig files of 4-byte counts. Each map caches one
// entry per contig, so the first call examines and opens the file and later calls reuse its
// handle; an absent file leaves an entry of size 0, which turns every mean on it into 0. Reads
// seek through the shared handle and so move one common file position. The per-sample function
// pairs map i with prefix i.
CoverageFile& OpenCoverageFile(CoverageFileMap& files, const std::string& prefix, const std::string& contig) {
    auto it = files.find(contig);
    if (it != files.end()) return it->second;
    CoverageFile& f = files[contig];
    f.path = prefix + "_" + contig + ".bpu";
    struct stat st;
    if (stat(f.path.c_str(), &st) != 0) return f;
    FILE* h = fopen(f.path.c_str(), "rb");
    if (!h || fseeko(h, 0, SEEK_END) != 0) {
        const int err = errno;
        if (h) fclose(h);
        // Erasing destroys f, so the message rebuilds the path; an entry left behind would pass
        // for a missing file on the next call.
        files.erase(contig);
        throw RuntimeError(formatError("Failed to process coverage file %s: %s\n", (prefix + "_" + contig + ".bpu").c_str(),
                                       strerror(err)));
    }
    f.size = (uint64_t)ftello(h);
    f.handle.reset(h, fclose);
    return f;
}

float MeanCoverage(CoverageFileMap& files, const std::string& prefix, unsigned start, unsigned end,
                   const std::string& contig) {
    CoverageFile& f = OpenCoverageFile(files, prefix, contig);
    const uint64_t n = f.size / 4;
    if (start >= n || start >= end) return 0.0f;
    const uint64_t first = std::max(start, 1u);
    // the window's positions first .. stop - 1, the file's last position n included
    const uint64_t stop = std::min<uint64_t>(end, n + 1);
    if (stop <= first) return 0.0f;
    const size_t count = (size_t)(stop - first);
    FILE* h = f.handle.get();
    // Position p lies at byte 4 * (p - 1): position 101 starts at byte 400.
    if (fseeko(h, (off_t)(4 * (first - 1)), SEEK_SET) != 0)
        throw RuntimeError(formatError("Failed to process coverage file %s: %s\n", f.path.c_str(), strerror(errno)));
    std::vector<uint32_t> values(count);
    if (fread(values.data(), 4, count, h) != count)
        throw RuntimeError(formatError("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n",
                                       f.path.c_str(), (long)ftello(h)));
    // 64-bit: long, deep windows overflow 32 bits
    uint64_t sum = 0;
    for (uint32_t v : values) sum += v;
    // Divides by the full window width, so positions past the file's end count as zero: with n =
    // 100, the window 91 to 111 reads 10 values and divides by 20.
    return (float)sum / (float)(end - start);
}

std::vector<float> SampleMeanCoverages(std::vector<CoverageFileMap>& files, const std::vector<std::string>& prefixes,
                                       unsigned a, unsigned b, const std::string& contig,
                                       const std::string& mateContig) {
    // -1 stays for each sample when the two ends lie on different contigs.
    std::vector<float> out(prefixes.size(), -1.0f);
    if (contig == mateContig || mateContig == "=")
        for (size_t i = 0; i < prefixes.size() && i < files.size(); ++i)
            out[i] = MeanCoverage(files[i], prefixes[i], std::min(a, b), std::max(a, b), contig);
    return out;
}

float CoverageRatio(const std::vector<float>& v) { return v.size() == 2 ? v[1] / v[0] : -1.0f; }
