// Helpers of the VCF writer tests: records with their spans, per-piece writing through clones, reading an output
// back and querying it through its own index.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io/IOHandle.h"
#include "base/io/MemoryIOHandle.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"
#include "support/TestSupport.h"

namespace vcftest {

struct Rec {
    std::string contig;
    uint32_t start;
    uint32_t end;
    std::string text;  // the whole line with its newline
};

// The span of a record line: [POS - 1, END or POS - 1 + length of REF). The fields are found in place: the
// index queries parse every record of every chunk they read.
inline Rec parseRec(const std::string& line) {
    Rec r;
    r.text = line;
    size_t from[8], to[8], fields = 0, p = 0;
    while (fields < 8) {
        size_t t = line.find_first_of("\t\n", p);
        from[fields] = p;
        to[fields] = t == std::string::npos ? line.size() : t;
        ++fields;
        if (t == std::string::npos || line[t] == '\n') break;
        p = t + 1;
    }
    if (fields < 4) {
        r.start = r.end = 0;
        return r;
    }
    r.contig = line.substr(from[0], to[0] - from[0]);
    r.start = (uint32_t)(std::stoll(line.substr(from[1], to[1] - from[1])) - 1);
    r.end = r.start + (uint32_t)(to[3] - from[3]);
    if (fields >= 8) {
        const std::string_view info(line.data() + from[7], to[7] - from[7]);
        size_t at = info.find("END=");
        if (at != std::string::npos && (at == 0 || info[at - 1] == ';'))
            r.end = (uint32_t)std::stoll(std::string(info.substr(at + 4)));
    }
    return r;
}

// The whole content of a file, decompressed when it is BGZF.
inline std::string readAll(const std::string& path) {
    std::unique_ptr<IOHandle> in(openMaybeBgzf(path.c_str(), "r"));
    if (!in) return "<cannot open " + path + ">";
    std::string s;
    char buf[65536];
    int64_t n;
    while ((n = in->read(buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    EXPECT_EQ(n, 0) << path;
    return s;
}

// The records of a contig overlapping [start, end) as found through the file's own index.
inline std::vector<std::string> queryIndex(const std::string& path, const std::string& contig, uint32_t start,
                                           uint32_t end) {
    std::vector<std::string> out;
    std::unique_ptr<GenomeIndex> idx(openGenomeIndex(path.c_str(), VCFWriter::defaultParam()));
    EXPECT_TRUE(idx->load(path.c_str())) << path;
    GenomeIndex::ContigIndex* ci = idx->getContigIndex(contig.c_str());
    if (!ci) return out;
    FileChunks chunks;
    ci->query(start, end, chunks);
    idx->releaseContigIndex(ci);
    std::unique_ptr<IOHandle> in(openMaybeBgzf(path.c_str(), "r"));
    char* buf = nullptr;
    size_t cap = 0;
    for (const FileChunk& c : chunks) {
        EXPECT_EQ(in->seek(c.first, 0), c.first);
        while (in->tell() < c.second) {
            int64_t n = in->getline(&buf, &cap);
            if (n <= 0) break;
            if (buf[0] == '#') continue;
            Rec r = parseRec(std::string(buf, (size_t)n));
            if (r.contig == contig && r.start < end && r.end > start) out.push_back(std::move(r.text));
        }
    }
    free(buf);
    return out;
}

inline std::vector<std::string> expectedOverlap(const std::vector<Rec>& recs, const std::string& contig,
                                                uint32_t start, uint32_t end) {
    std::vector<std::string> out;
    for (const Rec& r : recs)
        if (r.contig == contig && r.start < end && r.end > start) out.push_back(r.text);
    return out;
}

// One piece written by a clone into a temporary file and merged by the main writer.
inline void writePiece(VCFWriter& main, const std::string& contig, const Rec* begin, const Rec* end,
                       const std::string& tmp, VCFWriter::Result* result = nullptr) {
    std::unique_ptr<VCFWriter> c(main.clone());
    c->open(tmp);
    c->beginContig(contig.c_str());
    for (const Rec* r = begin; r != end; ++r) {
        c->output->write(r->text.data(), (int64_t)r->text.size());
        c->addIndexEntry(r->start, r->end);
    }
    std::unique_ptr<VCFWriter::Result> own;
    if (!result) {
        own.reset(new VCFWriter::Result);
        result = own.get();
    }
    c->endContig(*result);
    c->close();
    c.reset();
    main.mergeTempFile(result, tmp);
    remove(tmp.c_str());
}

inline std::string headerText(const std::vector<std::string>& contigs, const char* extra = nullptr) {
    std::string h = "##fileformat=VCFv4.2\n"
                    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    for (const std::string& c : contigs) h += "##contig=<ID=" + c + ",length=100000000>\n";
    if (extra) h += extra;
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    return h;
}

inline VCFHeader makeHeader(const std::vector<std::string>& contigs, const char* extra = nullptr) {
    std::string text = headerText(contigs, extra);
    VCFHeader h;
    MemoryIOHandle src(text);
    EXPECT_TRUE(h.read(&src));
    return h;
}

// The header text as VCFHeader writes it.
inline std::string writtenHeader(const std::vector<std::string>& contigs, const char* extra = nullptr) {
    VCFHeader h = makeHeader(contigs, extra);
    MallocIOHandle out;
    h.write(&out);
    return out.str();
}

// Compares two long texts; a difference reports its offset and a little context only.
inline ::testing::AssertionResult sameText(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    size_t from = i > 80 ? i - 80 : 0;
    return ::testing::AssertionFailure() << "texts differ at byte " << i << " (sizes " << got.size() << ", "
                                         << want.size() << ")\n got: ..." << got.substr(from, 200) << "\nwant: ..."
                                         << want.substr(from, 200);
}

// Runs a command; its standard error must be empty and its status 0.
inline void expectClean(const std::string& cmd) {
    std::string out;
    int rc = testsupport::runCommand("(" + cmd + ") 2>&1 >/dev/null", &out);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    EXPECT_EQ(out, "") << cmd;
}

}  // namespace vcftest
