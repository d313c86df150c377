// Test helpers for raw BAM records: read a whole BAM file (BGZF is multi-member gzip) into its header and
// records, format a record as SAM text, and build records from SAM-like fields.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/reads/BamRecord.h"

namespace bamtest {

// Inflates a BAM file into one string, walks it by byte offset and returns the header and records
// in owning pointers. For comparison as text, a record goes through samLine, which appends the
// fields that auxFields finds and auxSam prints. For records made by hand, parseCigar turns CIGAR
// text into words and makeRecord packs them with the other fields. Errors are thrown as
// exceptions, and the deleters then release what had been built so far.
struct RecordDeleter {
    void operator()(bam1_t* b) const { bam_destroy(b); }
};
using RecordPtr = std::unique_ptr<bam1_t, RecordDeleter>;
struct HeaderDeleter {
    void operator()(bam_header_t* h) const { bam_header_destroy(h); }
};
using HeaderPtr = std::unique_ptr<bam_header_t, HeaderDeleter>;

// Inflates every gzip member of the file.
inline std::string gunzipFile(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("cannot open " + path);
    std::string out;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    // n outlives the loop because its last value tells a normal end (0) from a read error
    // (negative). Closing before that test releases the handle on both paths.
    gzclose(f);
    if (n < 0) throw std::runtime_error("cannot inflate " + path);
    return out;
}

struct BamFile {
    HeaderPtr header;
    std::vector<RecordPtr> records;
    std::vector<std::string> raw;   // each record's bytes as stored, block_size included
};

inline BamFile readBam(const std::string& path) {
    std::string s = gunzipFile(path);
    const auto* p = (const uint8_t*)s.data();
    size_t n = s.size(), off = 0;
    // Copies the four bytes instead of casting the pointer, since fields behind a name of odd
    // length are not aligned. The value is taken in host byte order, which matches BAM on a
    // little-endian machine.
    auto rd = [&](size_t at) { int32_t v; memcpy(&v, p + at, 4); return v; };
    if (n < 12 || memcmp(p, "BAM\1", 4) != 0) throw std::runtime_error("not a BAM file: " + path);
    BamFile f;
    f.header.reset((bam_header_t*)calloc(1, sizeof(bam_header_t)));
    int32_t l_text = rd(4);
    f.header->l_text = (uint32_t)l_text;
    f.header->text = (char*)calloc((size_t)l_text + 1, 1);
    memcpy(f.header->text, p + 8, (size_t)l_text);
    off = 8 + (size_t)l_text;
    int32_t n_ref = rd(off);
    off += 4;
    f.header->n_targets = n_ref;
    f.header->target_name = (char**)calloc((size_t)n_ref + 1, sizeof(char*));
    f.header->target_len = (uint32_t*)calloc((size_t)n_ref + 1, sizeof(uint32_t));
    for (int i = 0; i < n_ref; ++i) {
        // An entry is a name length, the name with its NUL and the contig length. For chr1 the
        // name length is 5, so the name is at off + 4, the contig length at off + 9 and the next
        // entry at off + 13.
        int32_t l = rd(off);
        f.header->target_name[i] = strdup((const char*)p + off + 4);
        f.header->target_len[i] = (uint32_t)rd(off + 4 + (size_t)l);
        off += 8 + (size_t)l;
    }
    while (off < n) {
        RecordPtr b(bam_init());
        size_t used = bam_decode(p + off, n - off, b.get());
        // A result of 0 would leave off where it is and repeat the loop forever, so it ends the
        // read as an error.
        if (!used) throw std::runtime_error("truncated record in " + path);
        f.raw.emplace_back(s.data() + off, used);
        f.records.push_back(std::move(b));
        off += used;
    }
    return f;
}

inline std::string fmtDouble(double v) {
    char b[64];
    // %g keeps six significant digits, so a float 0.1 widened to double prints as 0.1 and not as
    // 0.100000001.
    snprintf(b, sizeof b, "%g", v);
    return b;
}

// One aux field (tag pointer) as SAM text, the way samtools prints it.
inline std::string auxSam(const uint8_t* p) {
    std::string s(1, (char)p[0]);
    s += (char)p[1];
    const uint8_t* v = p + 2;
    switch (p[2]) {
    case 'A': return s + ":A:" + (char)p[3];
    // SAM text has a single integer type, so all six stored widths print as i.
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I': return s + ":i:" + std::to_string(bam_aux_int(v));
    case 'f': return s + ":f:" + fmtDouble(bam_aux_float(v));
    case 'd': return s + ":d:" + fmtDouble(bam_aux_float(v));
    case 'Z': return s + ":Z:" + bam_aux_string(v);
    case 'H': return s + ":H:" + bam_aux_string(v);
    case 'B': {
        s += ":B:";
        s += bam_aux_array_type(v);
        for (uint32_t i = 0; i < bam_aux_array_len(v); ++i)
            s += "," + (bam_aux_array_type(v) == 'f' ? fmtDouble(bam_aux_array_float(v, i))
                                                      : std::to_string(bam_aux_array_int(v, i)));
        return s;
    }
    }
    return s + ":?";
}

// The aux fields of b as SAM text, tab-separated.
inline std::vector<std::string> auxFields(const bam1_t* b) {
    std::vector<std::string> out;
    const uint8_t* p = bam_get_aux(b);
    const uint8_t* end = b->data + b->data_len;
    while (p < end) {
        long n = bam_aux_field_size(p, end);
        if (n < 0) throw std::runtime_error("bad aux");
        out.push_back(auxSam(p));
        p += n;
    }
    return out;
}

inline std::string samLine(const bam1_t* b, const bam_header_t* h) {
    const bam1_core_t& c = b->core;
    auto ref = [&](int t) { return t >= 0 && t < h->n_targets ? std::string(h->target_name[t]) : std::string("*"); };
    std::string s = bam_get_qname(b);
    // Stored positions count from 0 and SAM positions from 1, so an absent position of -1 prints
    // as 0.
    s += "\t" + std::to_string(c.flag) + "\t" + ref(c.tid) + "\t" + std::to_string((long)c.pos + 1) + "\t" +
         std::to_string(c.qual) + "\t";
    s += c.n_cigar ? cigarToString(c.n_cigar, bam_get_cigar(b)) : "*";
    // Without the test for a non-negative contig, two absent ones (-1 and -1) would print as =
    // instead of *.
    s += "\t" + (c.mtid >= 0 && c.mtid == c.tid ? std::string("=") : ref(c.mtid));
    s += "\t" + std::to_string((long)c.mpos + 1) + "\t" + std::to_string(c.isize) + "\t";
    if (c.l_qseq) {
        std::string seq((size_t)c.l_qseq, 0);
        bam_seq_decode(c.l_qseq, bam_get_seq(b), seq.data(), 0);
        s += seq;
    } else {
        s += "*";
    }
    s += "\t";
    const uint8_t* q = bam_get_qual(b);
    // The length is tested first because an empty record has no q[0]. A first byte of 0xff marks
    // the qualities as absent.
    if (c.l_qseq == 0 || q[0] == 0xff) s += "*";
    else
        for (int i = 0; i < c.l_qseq; ++i) s += (char)(q[i] + 33);
    for (const auto& t : auxFields(b)) s += "\t" + t;
    return s;
}

// CIGAR text to words.
inline std::vector<uint32_t> parseCigar(const char* s) {
    std::vector<uint32_t> out;
    while (*s) {
        char* e;
        unsigned long l = strtoul(s, &e, 10);
        // The length goes above the low four bits, which hold the operation code: 3S becomes 3 <<
        // 4 | 4 = 52.
        out.push_back((uint32_t)l << 4 | (uint32_t)cigarCodes[(unsigned char)*e]);
        s = e + 1;
    }
    return out;
}

// A record from SAM-like fields; qualities all q (or absent when q < 0).
inline RecordPtr makeRecord(const char* name, uint16_t flag, int32_t tid, int32_t pos, const char* cigar,
                            const char* seq, int q = 30, uint8_t mapq = 60, int32_t mtid = -1, int32_t mpos = -1,
                            int32_t isize = 0) {
    RecordPtr b(bam_init());
    auto ops = parseCigar(cigar);
    // The length comes from the text and not from the CIGAR, so a test can build a record where
    // the two disagree, such as 5M with ACGT.
    int l = (int)strlen(seq);
    std::vector<uint8_t> quals((size_t)l, (uint8_t)(q < 0 ? 0xff : q));
    // Only operations that consume the reference move the end: 5M4D5M at 100 ends at 114, while
    // 3S10M2S at 100 ends at 110.
    int32_t end = pos + (int32_t)cigar_rlen(ops.data(), (int)ops.size());
    if (bam_build(b.get(), name, (int)strlen(name), flag, tid, pos, end, mapq, (int)ops.size(), ops.data(), mtid,
                  mpos, isize, l, seq, quals.data(), 0, nullptr) < 0)
        throw std::bad_alloc();
    return b;
}

// A header with contigs chr1 (100000 bases) and chr2 (5000).
inline HeaderPtr makeHeader() {
    HeaderPtr h((bam_header_t*)calloc(1, sizeof(bam_header_t)));
    h->n_targets = 2;
    h->target_name = (char**)calloc(2, sizeof(char*));
    h->target_len = (uint32_t*)calloc(2, sizeof(uint32_t));
    h->target_name[0] = strdup("chr1");
    h->target_name[1] = strdup("chr2");
    h->target_len[0] = 100000;
    h->target_len[1] = 5000;
    return h;
}

}  // namespace bamtest
