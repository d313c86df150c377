// The signature stage of LongReadSV: junction ('S') and segment ('R') signatures from the records of every
// read, and the signature, segment-dump and coverage files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/sv/LongReadSV.h"
#include "base/Exception.h"

namespace {

struct LrsvFileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using LrsvFile = std::unique_ptr<FILE, LrsvFileCloser>;

// Closes a written file and reports a failed write.
void lrsvFinish(LrsvFile& f, const std::string& owner, const std::string& path) {
    const bool bad = ferror(f.get()) != 0;
    FILE* raw = f.release();
    if (fclose(raw) != 0 || bad)
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", owner.c_str(), path.c_str(),
                                       strerror(errno ? errno : EIO)));
}

// The junction between pieces a and b of one read, a earlier on the read.
SvEdgeSignature lrsvJunction(const ReadAlignSegment& a, const ReadAlignSegment& b) {
    SvEdgeSignature e;
    e.bnds[0] = {a.tid, a.refEnd, a.refStart < a.refEnd};
    e.bnds[1] = {b.tid, b.refStart, b.refEnd < b.refStart};
    e.len = b.readStart - a.readEnd;
    e.kind = true;
    e.normalize();
    return e;
}

void lrsvPutU32(FILE* f, uint32_t v) {
    unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
    fwrite(b, 1, 4, f);
}

void lrsvPutU64(FILE* f, uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = (unsigned char)(v >> (8 * i));
    fwrite(b, 1, 8, f);
}

bool lrsvGetU32(FILE* f, uint32_t& v) {
    unsigned char b[4];
    if (fread(b, 1, 4, f) != 4) return false;
    v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return true;
}

}  // namespace

void LongReadSV::collect() {
    const int minSv = param.min_sv_size;
    std::stable_sort(segments.begin(), segments.end());
    std::vector<SvEdgeSignature> found;
    size_t g = 0;
    while (g < segments.size()) {
        size_t h = g + 1;
        while (h < segments.size() && segments[h].name == segments[g].name) ++h;
        found.clear();
        std::vector<ReadAlignSegment> spans;
        for (size_t k = g; k < h; ++k) {
            const ReadSegments& rec = segments[k];
            const std::deque<ReadAlignSegment>& s = rec.segments;
            const size_t n = s.size();
            for (size_t j = 0; j < n; ++j) {
                if (!(j > 0 || s[j].readStart >= minSv) || !(j + 1 < n || s[j].readEnd <= rec.readLength - minSv))
                    continue;
                SvEdgeSignature e;
                e.bnds[0] = {s[j].tid, s[j].refStart, s[j].refEnd < s[j].refStart};
                e.bnds[1] = {s[j].tid, s[j].refEnd, s[j].refEnd > s[j].refStart};
                e.len = s[j].readEnd - s[j].readStart;
                e.kind = false;
                if (s[j].refEnd < s[j].refStart) std::swap(e.bnds[0], e.bnds[1]);
                found.push_back(e);
            }
            for (size_t j = 0; j + 1 < n; ++j) found.push_back(lrsvJunction(s[j], s[j + 1]));
            ReadAlignSegment span{s.front().tid, s.front().refStart, s.back().refEnd, s.front().readStart,
                                  s.back().readEnd};
            if (span.readEnd < span.readStart) {
                std::swap(span.readStart, span.readEnd);
                std::swap(span.refStart, span.refEnd);
            }
            spans.push_back(span);
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 0; i < spans.size(); ++i)
            for (size_t j = i + 1; j < spans.size(); ++j)
                if (std::fabs((double)spans[i].readEnd - (double)spans[j].readStart) <= (double)param.max_bnd_off_dist)
                    found.push_back(lrsvJunction(spans[i], spans[j]));
        for (SvEdgeSignature& e : found) {
            e.name = segments[g].name;
            signatures.push_back(std::move(e));
        }
        g = h;
    }
    std::sort(signatures.begin(), signatures.end());
    if (param.stage == 0 || (param.stage == -1 && param.debug != 0 && !signature.empty())) {
        saveSignatures();
        writeSegmentDump(signature + ".align");
        saveCoverage((signature + ".cov").c_str());
    }
    std::deque<ReadSegments>().swap(segments);
}

void LongReadSV::writeSegmentDump(const std::string& path) const {
    LrsvFile f(fopen(path.c_str(), "w"));
    if (!f) throw InvalidArgument(name + ": can't open signature align file ");
    std::vector<char> buffer(1 << 16);
    setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
    int ordinal = 0;
    for (size_t k = 0; k < segments.size(); ++k) {
        ordinal = k > 0 && segments[k].name == segments[k - 1].name ? ordinal + 1 : 0;
        fprintf(f.get(), "%s\t%d", segments[k].name.c_str(), ordinal);
        for (const ReadAlignSegment& s : segments[k].segments)
            fprintf(f.get(), "\t%d:%d-%d:%d-%d ", s.tid, (int)s.refStart, (int)s.refEnd, s.readStart, s.readEnd);
        fputc('\n', f.get());
    }
    lrsvFinish(f, name, path);
}

void LongReadSV::saveSignatures() {
    LrsvFile f(fopen(signature.c_str(), "w"));
    if (!f) throw InvalidArgument(name + ": can't open signature file ");
    std::vector<char> buffer(1 << 16);
    setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
    for (const SvEdgeSignature& s : signatures) {
        s.print(f.get(), contigs);
        fprintf(f.get(), "\t%s\n", s.name.c_str());
    }
    lrsvFinish(f, name, signature);
}

void LongReadSV::loadSignatures(const char* path) {
    signatures.clear();
    LrsvFile f(fopen(path, "r"));
    if (!f) throw InvalidArgument(name + ": can't open signature file ");
    char* line = nullptr;
    size_t capacity = 0;
    SvEdgeSignature s;
    int n = 0;
    for (ssize_t len; (len = getline(&line, &capacity, f.get())) > 0; ++n) {
        const int r = SvEdgeSignature::parse(contig_ids, line, (int)len, s, n);
        if (r < 0) {
            free(line);
            throw InputDataError(name + ": signature file " + path + " line " + std::to_string(n) +
                                 " names a contig the reference lacks");
        }
        if (r > 0) signatures.push_back(s);
    }
    free(line);
}

void LongReadSV::saveCoverage(const char* path) {
    LrsvFile f(fopen(path, "wb"));
    if (!f) throw InvalidArgument(name + ": can't open coverage file " + path);
    lrsvPutU32(f.get(), (uint32_t)avg_read_len);
    lrsvPutU32(f.get(), (uint32_t)parsed_reads);
    lrsvPutU32(f.get(), (uint32_t)coverage.size());
    for (const std::vector<uint64_t>& row : coverage) {
        lrsvPutU32(f.get(), (uint32_t)row.size());
        for (uint64_t v : row) lrsvPutU64(f.get(), v);
    }
    lrsvFinish(f, name, path);
}

void LongReadSV::loadCoverage(const char* path) {
    LrsvFile f(fopen(path, "rb"));
    if (!f) throw InvalidArgument(name + ": can't open coverage file ");
    auto damaged = [&](const char* what) {
        return InputDataError(name + ": coverage file " + path + " " + what);
    };
    uint32_t avg = 0, reads = 0, count = 0;
    if (!lrsvGetU32(f.get(), avg) || !lrsvGetU32(f.get(), reads) || !lrsvGetU32(f.get(), count))
        throw damaged("ends early");
    if ((int32_t)count < 0) throw damaged("holds a negative count");
    avg_read_len = (uint64_t)(int64_t)(int32_t)avg;
    parsed_reads = (uint64_t)(int64_t)(int32_t)reads;
    coverage.resize(count);
    std::vector<unsigned char> bytes;
    for (uint32_t c = 0; c < count; ++c) {
        uint32_t n = 0;
        if (!lrsvGetU32(f.get(), n)) throw damaged("ends early");
        if ((int32_t)n < 0) throw damaged("holds a negative count");
        std::vector<uint64_t>& row = coverage[c];
        row.clear();
        bytes.resize((size_t)n * 8);
        if (n > 0 && fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) throw damaged("ends early");
        row.resize(n);
        for (uint32_t k = 0; k < n; ++k) {
            uint64_t v = 0;
            for (int i = 7; i >= 0; --i) v = v << 8 | bytes[(size_t)k * 8 + (size_t)i];
            if ((int64_t)v < 0) throw damaged("holds a negative count");
            row[k] = v;
        }
    }
    // The exact sum is not stored; the average stands for it.
    read_len_sum = avg_read_len * parsed_reads;
}
