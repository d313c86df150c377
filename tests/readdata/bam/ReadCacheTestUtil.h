// Helpers of the read-cache tests: small BAM inputs written as SAM and converted by samtools (sorted as given,
// indexed), and the reads a window should hold, worked out from the records themselves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace rctest {

struct Rec {
    std::string name;
    int flag = 0;
    std::string contig;   // "*" for records without coordinates
    uint32_t pos = 0;     // 0-based
    std::string cigar = "50M";
    int mapq = 60;
    std::string rg;       // empty: no RG tag
    std::string mate = "*";
    uint32_t mpos = 0;
    std::string seq;      // empty: all A
    std::string tags;     // further SAM fields, each with its leading tab
    int input = 0;        // filled by the helpers

    // Reference length of the CIGAR (0 for "*").
    uint32_t rlen() const {
        uint32_t n = 0, v = 0;
        for (char c : cigar) {
            if (c >= '0' && c <= '9') {
                v = v * 10 + uint32_t(c - '0');
                continue;
            }
            if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') n += v;
            v = 0;
        }
        return n;
    }
    uint32_t qlen() const {
        if (cigar == "*") return 20;
        uint32_t n = 0, v = 0;
        for (char c : cigar) {
            if (c >= '0' && c <= '9') {
                v = v * 10 + uint32_t(c - '0');
                continue;
            }
            if (c == 'M' || c == 'I' || c == 'S' || c == '=' || c == 'X') n += v;
            v = 0;
        }
        return n;
    }
    // The end used for overlaps: a record covering no reference base occupies its start.
    uint32_t effEnd() const { return pos + std::max<uint32_t>(rlen(), 1); }
    bool placed() const { return contig != "*"; }
};

struct Input {
    std::vector<std::pair<std::string, uint32_t>> contigs;
    std::vector<std::string> rgLines;   // e.g. "@RG\tID:a\tSM:s"
    std::vector<Rec> recs;              // in file order: placed by contig order and position, then unplaced
};

inline std::string samText(const Input& in) {
    std::string s = "@HD\tVN:1.6\tSO:coordinate\n";
    for (auto& [name, len] : in.contigs) s += "@SQ\tSN:" + name + "\tLN:" + std::to_string(len) + "\n";
    for (auto& l : in.rgLines) s += l + "\n";
    for (const Rec& r : in.recs) {
        uint32_t q = r.qlen();
        s += r.name + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" +
             std::to_string(r.placed() ? r.pos + 1 : 0) + "\t" + std::to_string(r.mapq) + "\t" + r.cigar + "\t" +
             (r.mate == r.contig && r.mate != "*" ? std::string("=") : r.mate) + "\t" +
             std::to_string(r.mate != "*" ? r.mpos + 1 : 0) + "\t0\t" + (r.seq.empty() ? std::string(q, 'A') : r.seq) +
             "\t" + std::string(q, 'I');
        if (!r.rg.empty()) s += "\tRG:Z:" + r.rg;
        s += r.tags;
        s += "\n";
    }
    return s;
}

// Sorts the records into file order: contigs in header order, then position (stable), unplaced last.
inline void sortRecs(Input& in) {
    auto rank = [&](const Rec& r) {
        for (size_t i = 0; i < in.contigs.size(); ++i)
            if (in.contigs[i].first == r.contig) return int(i);
        return int(in.contigs.size());
    };
    std::stable_sort(in.recs.begin(), in.recs.end(), [&](const Rec& a, const Rec& b) {
        int ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        if (!a.placed()) return false;
        return a.pos < b.pos;
    });
}

// Writes path (BAM) and its .bai with samtools; false when samtools fails.
inline bool writeBam(const std::string& path, const Input& in) {
    testsupport::writeFile(path + ".sam", samText(in));
    return testsupport::runCommand("samtools view -b -o '" + path + "' '" + path + ".sam' 2>/dev/null && samtools index '" +
                                   path + "' 2>/dev/null") == 0;
}

// Random records on a contig: mixed CIGARs (long skips, deletions, soft clips, no reference at all), some
// duplicates and low mapping qualities. Names are prefix + number.
inline void addRandomRecs(Input& in, const std::string& contig, uint32_t length, int count, const std::string& prefix,
                          const std::string& rg, unsigned seed) {
    std::mt19937 rnd(seed);
    static const char* cigars[] = {"50M", "100M", "20S30M", "30M2000N20M", "25M5D25M", "10S", "40M10I40M", "75M"};
    for (int k = 0; k < count; ++k) {
        Rec r;
        r.name = prefix + std::to_string(k);
        r.contig = contig;
        r.cigar = cigars[rnd() % 8];
        uint32_t rl = r.rlen();
        r.pos = rnd() % (length - rl - 1);
        r.flag = rnd() % 10 == 0 ? 0x400 : 0;
        if (rnd() % 7 == 0) r.flag |= 0x10;
        r.mapq = rnd() % 6 == 0 ? 0 : 60;
        r.rg = rg;
        in.recs.push_back(r);
    }
}

// The records of all inputs on a contig that overlap [start, end), merged: by position, lower input first,
// file order within an input. Names only.
inline std::vector<std::string> expectedNames(const std::vector<Input>& inputs, const std::string& contig,
                                              uint32_t start, uint32_t end, uint32_t flagMask = 0) {
    std::vector<std::pair<std::pair<uint32_t, int>, std::pair<size_t, std::string>>> all;
    for (size_t i = 0; i < inputs.size(); ++i)
        for (size_t k = 0; k < inputs[i].recs.size(); ++k) {
            const Rec& r = inputs[i].recs[k];
            if (r.contig != contig || r.pos >= end || r.effEnd() <= start || (r.flag & flagMask)) continue;
            all.push_back({{r.pos, int(i)}, {k, r.name}});
        }
    std::sort(all.begin(), all.end());
    std::vector<std::string> names;
    for (auto& e : all) names.push_back(e.second.second);
    return names;
}

}  // namespace rctest
