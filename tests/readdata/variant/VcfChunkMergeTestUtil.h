// Random VCF data for the merge and sorter tests, and helpers that compare outputs with bcftools and tabix.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/genome/Contig.h"
#include "support/TestSupport.h"

namespace vcftest {

inline std::vector<Contig> contigs() {
    return {Contig("chr1", 0, 300000), Contig("chr2", 0, 300000), Contig("chr3", 0, 300000)};
}

inline std::string header() {
    return "##fileformat=VCFv4.2\n"
           "##contig=<ID=chr1,length=300000>\n##contig=<ID=chr2,length=300000>\n##contig=<ID=chr3,length=300000>\n"
           "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
           "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
}

struct Line {
    int contig;
    int pos;
    std::string text;
    bool operator<(const Line& o) const {
        if (contig != o.contig) return contig < o.contig;
        if (pos != o.pos) return pos < o.pos;
        return text < o.text;
    }
};

// Random records; about one in ten covers a long stretch through END, and some positions repeat.
inline std::vector<Line> randomLines(std::mt19937& rng, int n, int maxPos = 200000) {
    static const char* names[] = {"chr1", "chr2", "chr3"};
    std::vector<Line> out;
    for (int i = 0; i < n; ++i) {
        Line l;
        l.contig = rng() % 3;
        l.pos = 1 + rng() % (i % 7 == 0 ? 50 : maxPos);
        std::string ref;
        int len = 1 + rng() % 4;
        for (int k = 0; k < len; ++k) ref += "ACGT"[rng() % 4];
        std::string alt(1, "ACGT"[rng() % 4]);
        std::string info = "DP=" + std::to_string(rng() % 100);
        if (rng() % 10 == 0) {
            alt = "<DEL>";
            info = "END=" + std::to_string(l.pos + 100 + rng() % 3000) + ";" + info;
        }
        l.text = std::string(names[l.contig]) + "\t" + std::to_string(l.pos) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" +
                 info + "\n";
        out.push_back(l);
    }
    return out;
}

inline std::string join(const std::vector<Line>& lines) {
    std::string s;
    for (const Line& l : lines) s += l.text;
    return s;
}

// Data lines of a VCF (plain or compressed) through bcftools view -H; empty with *ok false when it fails.
inline std::vector<std::string> viewLines(const std::string& path, bool* ok = nullptr) {
    std::string out;
    int rc = testsupport::runCommand("bcftools view -H " + path + " 2>/dev/null", &out);
    if (ok) *ok = rc == 0;
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
}

// Orders the lines of one contig and position by their text (the order the merge and the sorter give ties).
inline std::vector<std::string> tiesByText(std::vector<std::string> lines) {
    auto key = [](const std::string& s) {
        size_t t1 = s.find('\t');
        return std::make_pair(s.substr(0, t1), atol(s.c_str() + t1 + 1));
    };
    size_t i = 0;
    while (i < lines.size()) {
        size_t j = i + 1;
        while (j < lines.size() && key(lines[j]) == key(lines[i])) ++j;
        std::sort(lines.begin() + i, lines.begin() + j);
        i = j;
    }
    return lines;
}

// The lines a tabix query returns, sorted (the order within a query is not compared).
inline std::vector<std::string> tabixQuery(const std::string& path, const std::string& region) {
    std::string out;
    testsupport::runCommand("tabix " + path + " " + region, &out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

inline const std::vector<std::string>& queryRegions() {
    static const std::vector<std::string> r = {"chr1",           "chr2:1-100",        "chr2:1000-1500",
                                               "chr3:150000-150010", "chr1:60000-65000", "chr1:199990-205000",
                                               "chr2:100000-100000", "chr3:1-1"};
    return r;
}

}  // namespace vcftest
