/*
 * Turns per-library duplicate counters into reports and reads its own partial reports back.
 * Counters are indexed by library and then by counter, with the names in a parallel list, so
 * position is what ties a name to its numbers. A partial report keeps raw counts as text; merging
 * several of them rebuilds names and counters, from which the final table can be written. Ratios
 * and the library size are derived only in that final table, because they cannot be added up
 * across partial reports.
 */
#include "algo/dedup/DupMetrics.h"

#include <boost/math/tools/roots.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "algo/dedup/TagStat.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"

// Solves u/L = 1 - exp(-n/L) for the library size L, with n pairs seen and u of them unique. The
// unknown is scaled to y = L/n, so the search interval depends only on x = u/n. For n = 100 and u
// = 80 the root is y of about 2.154, giving 215. Returns 0 when there is nothing to estimate from
// and -1 when no root is bracketed.
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs) {
    const int64_t n = pairs;
    const int64_t u = uniquePairs;
    // Without duplicates the equation has no finite solution. The clamp of u to 0 also catches n
    // of zero or less, so the division below is never by zero.
    if (std::max<int64_t>(u, 0) >= n || u <= 0) return 0;
    const double x = (double)u / (double)n;
    auto f = [x](double y) { return x / y - 1.0 + std::exp(-1.0 / y); };
    // For 0 < x < 1, f(lo) is exp(-1/x), above zero, and f(hi) is x - 1 - x ln x, below zero. In
    // exact arithmetic the ends therefore always bracket the root; the test below catches ratios
    // where rounding or underflow loses the sign.
    const double lo = x, hi = -1.0 / std::log(x);
    if (f(lo) <= 0 || f(hi) >= 0) {
        fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, x);
        return -1;
    }
    auto tol = [](double a, double b) { return std::fabs(b - a) <= 1e-10; };
    std::uintmax_t iterations = std::numeric_limits<std::uintmax_t>::max();
    std::pair<double, double> r = boost::math::tools::bisect(f, lo, hi, tol, iterations);
    const double y = (r.first + r.second) / 2;
    return (int64_t)std::nearbyint(y * (double)n);
}

void printLibrarySummary(FILE* out, const std::vector<std::string>& names, const std::vector<LibraryStats>& stats,
                         const std::vector<Histogram>* histograms, bool printHistogram) {
    // Stops at the shorter list, so a name without counters, or counters without a name, is not
    // printed.
    for (size_t i = 0; i < names.size() && i < stats.size(); ++i) {
        fprintf(out, "library %s:\n", names[i].c_str());
        for (int c = 0; c < kLibraryCounterCount; ++c)
            if (stats[i][c]) fprintf(out, "%s %ld\n", kLibraryCounterNames[c], (long)stats[i][c]);
        if (histograms && i < histograms->size()) {
            const Histogram& h = (*histograms)[i];
            long long sum = 0;
            for (int b : h.bins) sum += b;
            fprintf(out, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n", sum,
                    (long)h.bins.size(), (long)stats[i][kOpticalDup]);
            if (printHistogram) {
                fprintf(out, "optical duplicates histogram:\n");
                for (size_t b = 0; b < h.bins.size(); ++b)
                    fprintf(out, "%f %d\n", (double)b * h.binsize + h.min, h.bins[b]);
            }
        }
    }
}

void writeDupMetrics(const std::string& path, const std::string& commandLine, bool partial,
                     const std::vector<std::string>& names, const std::vector<LibraryStats>& stats) {
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f) {
        char msg[256];
        snprintf(msg, sizeof msg, "Failed to open file %s for write, %s\n", path.c_str(), strerror(errno));
        throw RuntimeError(std::string(msg));
    }
    fprintf(f, "#TessarinCommandLine: %s\n", commandLine.c_str());
    const size_t nlib = std::min(names.size(), stats.size());
    // The library lines come first because the merge resolves each counter line's index against
    // the library lines already read. Zero counters are left out, which a sum does not notice.
    if (partial) {
        for (size_t i = 0; i < nlib; ++i) fprintf(f, "#LIBRARY %s\n", names[i].c_str());
        for (size_t i = 0; i < stats.size(); ++i)
            for (int c = 0; c < kLibraryCounterCount; ++c)
                if (stats[i][c]) fprintf(f, "%zu %s %zu\n", i, kLibraryCounterNames[c], (size_t)stats[i][c]);
    } else {
        // The QC column appears only if some library has such reads. Header and rows must both
        // follow this one flag, or the columns shift.
        int64_t qc = 0;
        for (const LibraryStats& s : stats) qc += s[kQcfail];
        const bool withQc = qc != 0;
        if (withQc)
            fputs("LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tQCFAIL_READS\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                  "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                  "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
                  f);
        else
            fputs("LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                  "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                  "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n",
                  f);
        for (size_t i = 0; i < nlib; ++i) {
            const LibraryStats& s = stats[i];
            const char* lib = names[i].empty() ? "Unknown Library" : names[i].c_str();
            // These counters count reads, two for each pair, whereas the optical duplicate counter
            // is used as pairs and is not halved.
            const int64_t pairs = s[kPaired] / 2;
            const int64_t pairDups = s[kDupedPaired] / 2;
            const int64_t examined = s[kPaired] + s[kUnpaired];
            // A fraction despite the column's name: 10 duplicates among 100 reads print as
            // 0.100000.
            const double pct = examined ? (double)s[kDuped] / (double)examined : 0.0;
            // Optical duplicates leave the pairs seen but still count as duplicates: 1000 pairs
            // with 200 duplicates, 50 of them optical, give n = 950 and u = 800.
            const int64_t size = estimateLibrarySize(pairs - s[kOpticalDup], pairs - pairDups);
            if (withQc)
                fprintf(f, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", lib, (long)s[kUnpaired],
                        (long)pairs, (long)s[kQcfail], (long)s[kSecondarySupplementary], (long)s[kUnmapped],
                        (long)s[kDupedUnpaired], (long)pairDups, (long)s[kOpticalDup], pct, (long long)size);
            else
                fprintf(f, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", lib, (long)s[kUnpaired], (long)pairs,
                        (long)s[kSecondarySupplementary], (long)s[kUnmapped], (long)s[kDupedUnpaired],
                        (long)pairDups, (long)s[kOpticalDup], pct, (long long)size);
            // A positive size implies at least one unique pair, so the division by unique below is
            // defined.
            if (size > 0 && nlib == 1) {
                const double unique = (double)(pairs - pairDups);
                fputs("\n#HISTOGRAM\nBIN\tVALUE\n", f);
                // Expected unique pairs at j times the present depth, relative to those found now.
                // With 100 pairs, 80 unique and size 215, j = 1 gives about 1.0 and j = 2 about
                // 1.63.
                for (int j = 1; j <= 100; ++j)
                    fprintf(f, "%.1f\t%f\n", (double)j,
                            (double)size * (1.0 - std::exp(-(double)pairs * j / (double)size)) / unique);
            }
        }
    }
    // The stream's error state and errno are taken before fclose, which ends the stream and may
    // overwrite errno. fclose stands first in the condition so that it runs even after a failed
    // write.
    const bool writeFailed = ferror(f) != 0;
    const int writeErrno = errno;
    if (fclose(f) != 0 || writeFailed)
        throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", "Dedup", path.c_str(),
                                       strerror(writeFailed ? writeErrno : errno)));
}

// Adds to whatever names and stats already hold, matching libraries by name. An exception leaves
// the files and lines read so far merged in.
void mergePartialMetrics(const std::vector<std::string>& paths, std::vector<std::string>& names,
                         std::vector<LibraryStats>& stats) {
    for (const std::string& path : paths) {
        std::ifstream in(path);
        if (!in) throw InvalidArgument("Dedup: cannot open file " + path + ", " + strerror(errno));
        // If one file lists x, y and the next y, x, the second file's map is {1, 0}, and its index
        // 0 adds to y's counters.
        std::vector<int> map;  // this file's library index -> merged index
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.compare(0, 8, "#LIBRARY") == 0) {
                std::string name = line.size() > 9 ? line.substr(9) : std::string();
                size_t k = 0;
                while (k < names.size() && names[k] != name) ++k;
                if (k == names.size()) names.push_back(name);
                map.push_back((int)k);
                continue;
            }
            if (!line.empty() && line[0] == '#') continue;
            std::istringstream words(line);
            long long index = -1;
            std::string counter;
            long long value = 0;
            std::string rest;
            // Exactly three words are accepted, so a blank line or trailing text is an error too.
            if (!(words >> index >> counter >> value) || (words >> rest) || index < 0 || (size_t)index >= map.size())
                throw InvalidArgument("Dedup: cannot read file " + path);
            int c = 0;
            while (c < kLibraryCounterCount && counter != kLibraryCounterNames[c]) ++c;
            if (c == kLibraryCounterCount) throw InvalidArgument("Dedup: cannot merge file " + path);
            const size_t target = (size_t)map[(size_t)index];
            if (stats.size() <= target) stats.resize(target + 1);
            stats[target][c] += value;
        }
    }
    // Libraries that had no counter lines still get an entry, keeping both lists parallel.
    if (stats.size() < names.size()) stats.resize(names.size());
}

void writeCellBarcodeCounts(const std::string& algoName, const std::string& path, const TagStat& counts) {
    FILE* f = OutputFiles::openOutput(path, "w");
    if (!f)
        throw RuntimeError(formatError("%s: Failed to open file %s: %s\n", algoName.c_str(), path.c_str(),
                                       strerror(errno)));
    std::vector<std::pair<const char*, int64_t>> rows(counts.entries().begin(), counts.entries().end());
    // Highest count first; equal counts go by text in descending byte order, so the output does
    // not depend on the order of the entries.
    std::sort(rows.begin(), rows.end(), [](const std::pair<const char*, int64_t>& a, const std::pair<const char*, int64_t>& b) {
        if (a.second != b.second) return a.second > b.second;
        return strcmp(a.first, b.first) > 0;
    });
    for (const auto& r : rows) fprintf(f, "%s\t%ld\n", r.first, (long)r.second);
    const bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed)
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", algoName.c_str(), path.c_str(),
                                       strerror(errno)));
}
