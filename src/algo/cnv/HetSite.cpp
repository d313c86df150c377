/*
 * Turns base counters into site decisions, moves sites to and from tab-separated files, and
 * computes figures for merging segments. testSite applies the depth rule and, for a normal sample,
 * passes the largest count to isHeterozygous; a tumor sample skips that test. The reader undoes
 * the position shift of the writer, so sites survive a round trip. The merging helpers are
 * separate: neighbour weights come from medians of pairwise differences between the copy-ratio
 * values of adjacent segments. Apart from the constant base table, no state is shared.
 */
#include "algo/cnv/HetSite.h"

#include <boost/math/special_functions/beta.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/Segments.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"

namespace cnv {

// Has an entry for each byte value, so an index cast to uint8_t needs no range check.
const uint8_t kBaseIndex[256] = {
#define R4(x) x, x, x, x
#define R16(x) R4(x), R4(x), R4(x), R4(x)
    R16(4), R16(4), R16(4), R16(4),
    // 64..79: '@' A B C D E F G H I J K L M N O
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,
    // 80..95: P Q R S T ...
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    // 96..111: '`' a b c d e f g ...
    4, 0, 4, 1, 4, 4, 4, 2, 4, 4, 4, 4, 4, 4, 4, 4,
    4, 4, 4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    R16(4), R16(4), R16(4), R16(4), R16(4), R16(4), R16(4), R16(4),
#undef R16
#undef R4
};

bool isHeterozygous(int acgt, int major, double pThresh, double* pValue) {
    if (major <= 0 || major >= acgt) {
        if (pValue) *pValue = 0;
        return false;
    }
    // All bases other than the major one count as minor. For acgt = 10 and major = 8 the p-value
    // is 2 * 56/1024, about 0.109; for major = 9 it is about 0.021, so a threshold of 0.05
    // separates them.
    const int minor = acgt - major;
    // P(X <= minor) = 1 - I_0.5(minor + 1, acgt - minor); a minor count of acgt would give 2.
    const double p = minor >= acgt ? 2.0 : 2.0 * boost::math::ibetac((double)minor + 1, (double)(acgt - minor), 0.5);
    if (pValue) *pValue = p;
    return p > pThresh;
}

bool testSite(const int32_t* c, char referenceBase, int minRawReads, double pThresh, bool isNormal, int32_t& ref,
              int32_t& alt) {
    ref = alt = 0;
    // N reads count towards the depth but not towards acgt or the allele counts. The sum is 64-bit
    // so large counters cannot overflow it.
    const int64_t depth = (int64_t)c[0] + c[1] + c[2] + c[3] + c[4];
    if (depth < minRawReads) return false;
    const int acgt = c[0] + c[1] + c[2] + c[3];
    const int32_t r = c[kBaseIndex[(uint8_t)referenceBase]];
    if (!isNormal) {
        ref = r;
        alt = acgt - r;
        return ref != 0 || alt != 0;
    }
    const int major = std::max(std::max(c[0], c[1]), std::max(c[2], c[3]));
    if (!isHeterozygous(acgt, major, pThresh)) return false;
    ref = r;
    alt = acgt - r;
    return true;
}

void writeHetSites(const std::string& path, const std::vector<HetSite>& sites, bool header, const char* failText,
                   const char* owner) {
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f) throw InvalidArgument(std::string(failText) + path);
    if (header) fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", f);
    for (const HetSite& s : sites) fprintf(f, "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.ref, s.alt);
    // Closing can fail too, so it goes through a helper that gets the path and owner for its
    // message.
    closeTextOutput(f, path, owner);
}

std::vector<HetSite> readHetSites(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) throw InvalidArgument("Failed to open tumor pileup file.");
    // Closes the file on every way out, including the exceptions thrown for bad lines.
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
    std::vector<HetSite> sites;
    char buffer[1000];
    std::vector<std::string> fields;
    // A line must fit in 999 characters with its newline, since fgets would hand over the rest as
    // another line.
    while (fgets(buffer, sizeof buffer, f)) {
        if (strncmp(buffer, "CONTIG", 6) == 0 || buffer[0] == '#') continue;
        fields.clear();
        const char* p = buffer;
        for (;;) {
            const char* tab = strchr(p, '\t');
            if (!tab) {
                std::string last(p);
                if (!last.empty() && last.back() == '\n') last.pop_back();
                fields.push_back(last);
                break;
            }
            fields.emplace_back(p, tab);
            p = tab + 1;
        }
        // Further fields are ignored, but an empty line has just one field and ends the run.
        if (fields.size() < 4) throw RuntimeError("Ill-formed tumor pileup file.");
        HetSite s;
        s.contig = fields[0];
        // std::stoul: a field without a number or beyond the unsigned range throws and ends the run.
        s.position = (uint32_t)std::stoul(fields[1], nullptr, 0) - 1;
        // atoi gives 0 for text without a number, unlike the position field, which throws.
        s.ref = atoi(fields[2].c_str());
        s.alt = atoi(fields[3].c_str());
        sites.push_back(std::move(s));
    }
    return sites;
}

// Positive when a tends to be higher: {5} against {1, 2, 4} gives 4, 3, 1 and the median 3. Memory
// grows with the product of the two sizes.
double medianPairwiseDifference(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> d;
    d.reserve(a.size() * b.size());
    for (double x : a)
        for (double y : b) d.push_back(x - y);
    return median(d.data(), (int)d.size(), true);
}

std::pair<double, double> copyRatioNeighbourWeights(AllelicFraction*, const ACNVSegment& left,
                                                    const ACNVSegment& middle, const ACNVSegment& right) {
    if (left.nTargets == 0 || middle.nTargets == 0 || right.nTargets == 0) return {-1, -1};
    auto valuesOf = [](const ACNVSegment& s) {
        const std::vector<double>& v = s.cnvSegments->values;
        return std::vector<double>(v.begin() + s.targetFirst, v.begin() + s.targetEnd);
    };
    const double dL = medianPairwiseDifference(valuesOf(left), valuesOf(middle));
    const double dR = medianPairwiseDifference(valuesOf(middle), valuesOf(right));
    // Needed before the division below, which would be 0 / 0.
    if (dL == 0 && dR == 0) return {0.5, 0.5};
    // The middle lies between its neighbours, and the closer one gets more weight: dL = 0.1 and dR
    // = 0.3 give 0.75 and 0.25.
    if (dL * dR >= 0) return {std::fabs(dR / (dL + dR)), std::fabs(dL / (dL + dR))};
    // The middle is above or below both neighbours, so the closer one takes all the weight; a tie
    // goes to the right.
    return std::fabs(dR) > std::fabs(dL) ? std::make_pair(1.0, 0.0) : std::make_pair(0.0, 1.0);
}

std::pair<double, int> estimateAltFraction(int ref, int alt) {
    // A depth of 0 has no fraction. Otherwise ref = 30 and alt = 10 give (0.25, 40).
    if (ref + alt == 0) throw RuntimeError("Failed to estimate Alt allele fraction.");
    return {(double)alt / (ref + alt), ref + alt};
}

}  // namespace cnv
