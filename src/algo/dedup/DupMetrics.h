// The reports of duplicate marking: the per-library summary on standard error, the duplicate metrics file (full
// form, or the partial form of a sharded run that a later --merge run adds up), the library-size estimate and
// the cell-barcode counts file.
//
// Errors: files that cannot be opened, written or closed raise RuntimeError with the message of each writer;
// partial files that cannot be read raise InvalidArgument (an option error of the merging run).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/dedup/DedupImpl.h"

class TagStat;

// Picard's estimate from read pairs and unique read pairs (boost bisection to 1e-10); 0 when nothing is
// duplicated (u >= n, or u <= 0), -1 (after a message) when the bracket fails.
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs);

// "library %s:" blocks with the non-zero counters (and the optical lines when histograms are given).
void printLibrarySummary(FILE* out, const std::vector<std::string>& names, const std::vector<LibraryStats>& stats,
                         const std::vector<Histogram>* histograms, bool printHistogram);

// Writes the metrics file: "#TessarinCommandLine: " line, then the partial or the full form.
void writeDupMetrics(const std::string& path, const std::string& commandLine, bool partial,
                     const std::vector<std::string>& names, const std::vector<LibraryStats>& stats);

// Adds the counters of partial metrics files into stats, mapping each file's indexes through its "#LIBRARY"
// names onto names (new names appended).
void mergePartialMetrics(const std::vector<std::string>& paths, std::vector<std::string>& names,
                         std::vector<LibraryStats>& stats);

// "%s\t%ld\n" per barcode, by descending count, then descending text.
void writeCellBarcodeCounts(const std::string& algoName, const std::string& path, const TagStat& counts);
