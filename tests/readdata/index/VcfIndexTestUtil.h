// Helpers of the region-index tests: a generated VCF with long deletions and END records, an indexer that feeds a
// GenomeIndex the way the VCF writers do, a reader that answers a region from index chunks the way the record
// cache does, and the same region answered by htslib's tabix.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "readdata/index/GenomeIndex.h"
#include "support/TestSupport.h"

namespace vcfindex_test {

struct Region {
    std::string contig;
    uint32_t start;  // 0-based, half-open
    uint32_t end;
    std::string text() const { return contig + ":" + std::to_string(start + 1) + "-" + std::to_string(end); }
};

struct ContigSpec {
    std::string name;
    uint32_t length;
    int records;
};

inline std::vector<ContigSpec> defaultContigs() {
    return {{"chr1", 3000000, 2500}, {"chr2", 800000, 40}, {"chrX", 6000000, 1800}};
}

// A sorted VCF: SNVs, short and long deletions (REF up to 3 kb), END records (up to 300 kb, gVCF-like blocks),
// repeated positions, a contig with few records and one header contig without any.
inline std::string makeVcf(unsigned seed, const std::vector<ContigSpec>& contigs = defaultContigs()) {
    std::mt19937 rng(seed);
    std::string out = "##fileformat=VCFv4.2\n";
    for (const ContigSpec& c : contigs) {
        out += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n";
    }
    out += "##contig=<ID=chrEmpty,length=1000>\n";
    out += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
    out += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    static const char bases[] = "ACGT";
    for (const ContigSpec& c : contigs) {
        std::vector<uint32_t> positions;
        for (int i = 0; i < c.records; i++) positions.push_back(1 + rng() % (c.length - 4000));
        std::sort(positions.begin(), positions.end());
        for (size_t i = 0; i < positions.size(); i++) {
            uint32_t pos = positions[i];
            unsigned kind = rng() % 20;
            size_t refLen = 1;
            std::string info = ".";
            std::string alt;
            if (kind < 3) {
                refLen = 2 + rng() % 30;
            } else if (kind == 3) {
                refLen = 200 + rng() % 3000;
            } else if (kind == 4) {
                uint32_t end = pos + 1 + rng() % (rng() % 4 == 0 ? 300000 : 3000);
                info = "END=" + std::to_string(end);
                alt = "<NON_REF>";
            }
            std::string ref;
            for (size_t k = 0; k < refLen; k++) ref += bases[rng() % 4];
            if (alt.empty()) alt = refLen > 1 ? ref.substr(0, 1) : std::string(ref == "A" ? "C" : "A");
            out += c.name + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" + info + "\n";
        }
    }
    return out;
}

// The record range of a VCF data line: [POS-1, END) when INFO has END, else [POS-1, POS-1+len(REF)).
inline bool recordRange(const std::string& line, std::string& contig, uint32_t& start, uint32_t& end) {
    if (line.empty() || line[0] == '#') return false;
    std::vector<std::string> f;
    size_t p = 0;
    for (int i = 0; i < 8; i++) {
        size_t q = line.find_first_of("\t\n", p);
        f.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) break;
        p = q + 1;
    }
    if (f.size() < 8) return false;
    contig = f[0];
    start = (uint32_t)std::stoul(f[1]) - 1;
    end = start + (uint32_t)f[3].size();
    std::string info = ";" + f[7];
    size_t e = info.find(";END=");
    if (e != std::string::npos) end = (uint32_t)std::stoul(info.substr(e + 5));
    return true;
}

// Opens a data file: BGZF for names ending in ".gz".
inline std::unique_ptr<IOHandle> openData(const std::string& path) {
    IOHandle* raw = IOHandle::create(path.c_str(), "r");
    if (!raw) return nullptr;
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0) {
        return std::unique_ptr<IOHandle>(new BGZFHandle(raw, -1, "r"));
    }
    return std::unique_ptr<IOHandle>(raw);
}

// Reads the next line; false at the end.
inline bool nextLine(IOHandle* in, std::string& line) {
    char* buf = nullptr;
    size_t cap = 0;
    int64_t n = in->getline(&buf, &cap);
    if (n > 0) line.assign(buf, (size_t)n);
    free(buf);
    return n > 0;
}

// Indexes an existing data file as a writer does: per contig newContigIndex, reset, add per record, finish,
// addContigIndex. The index's contig list comes from the contigs in file order.
inline void indexFile(const std::string& path, GenomeIndex& index) {
    auto in = openData(path);
    ASSERT_TRUE(in);
    std::vector<Contig> contigs;
    GenomeIndex::ContigIndex* current = nullptr;
    std::string line, contig;
    int64_t before = in->tell();
    while (nextLine(in.get(), line)) {
        int64_t after = in->tell();
        uint32_t start, end;
        if (recordRange(line, contig, start, end)) {
            if (!current || current->name != contig) {
                if (current) {
                    current->finish();
                    index.addContigIndex(current);
                }
                current = index.newContigIndex(contig.c_str());
                current->reset(before);
            }
            current->add(start, end, after);
        }
        before = after;
    }
    if (current) {
        current->finish();
        index.addContigIndex(current);
    }
}

// The lines of a region as a reader gets them from an index: every record read from the query's chunks that
// overlaps the region, in file order.
inline std::vector<std::string> readRegion(const std::string& path, GenomeIndex& index, const Region& r) {
    std::vector<std::string> lines;
    GenomeIndex::ContigIndex* ci = index.getContigIndex(r.contig.c_str());
    if (!ci) return lines;
    FileChunks chunks;
    bool found = ci->query(r.start, r.end, chunks);
    EXPECT_EQ(found, !chunks.empty());
    auto in = openData(path);
    std::set<int64_t> seen;
    for (const FileChunk& c : chunks) {
        EXPECT_GE(in->seek(c.first, 0), 0);
        std::string line, contig;
        for (int64_t at = in->tell(); at < c.second && nextLine(in.get(), line); at = in->tell()) {
            uint32_t s, e;
            if (!recordRange(line, contig, s, e) || contig != r.contig) continue;
            if (s < r.end && e > r.start && seen.insert(at).second) lines.push_back(line);
        }
    }
    index.releaseContigIndex(ci);
    return lines;
}

// The lines htslib's tabix prints for a region.
inline std::vector<std::string> tabixRegion(const std::string& gzPath, const Region& r) {
    std::string out;
    int rc = testsupport::runCommand("tabix '" + gzPath + "' '" + r.text() + "' 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < out.size()) {
        size_t q = out.find('\n', p);
        lines.push_back(out.substr(p, q - p + 1));
        p = q + 1;
    }
    return lines;
}

// Little-endian fields of hand-made index bytes.
inline std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string le64(int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// What loading an index for a data file prints; *ok gets load's result.
inline std::string loadMessage(GenomeIndex& index, const std::string& dataPath, bool* ok) {
    testing::internal::CaptureStderr();
    *ok = index.load(dataPath.c_str());
    return testing::internal::GetCapturedStderr();
}

// Random regions over the given contigs: points, short and long windows, regions past the last record, and a
// contig without records.
inline std::vector<Region> randomRegions(unsigned seed, int n, const std::vector<ContigSpec>& contigs = defaultContigs()) {
    std::mt19937 rng(seed);
    std::vector<Region> regions;
    for (int i = 0; i < n; i++) {
        const ContigSpec& c = contigs[rng() % contigs.size()];
        uint32_t start = rng() % c.length;
        uint32_t len = rng() % 3 == 0 ? 1 : rng() % 2 == 0 ? 1 + rng() % 2000 : 1 + rng() % 200000;
        regions.push_back({c.name, start, std::min<uint32_t>(c.length, start + len)});
    }
    regions.push_back({"chr1", 0, 1});
    regions.push_back({contigs[0].name, contigs[0].length - 10, contigs[0].length});
    regions.push_back({"chrEmpty", 0, 1000});
    return regions;
}

}  // namespace vcfindex_test
