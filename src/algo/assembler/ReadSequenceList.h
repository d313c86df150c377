// ReadSequenceList: the sequences one local assembly threads into its k-mer graphs: the reference haplotype,
// the given alleles and the usable stretches of the reads, in the order added.
//
// The list copies nothing: bases, names and sample names belong to the caller (haplotypes, reads, read
// headers) and must outlive the list and every builder that uses it. Sequences are grouped into samples by the
// identity of their `sample` pointer, not its text. `start`/`stop` delimit the used window of `bases`;
// `windowStart`/`windowStop` are the caller's aligned (not soft-clipped) stretch, in the same coordinates,
// stored unchanged. One list belongs to one assembly task; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class Read;

namespace GRAPH {

// The sample text of the reference and of the given alleles.
extern const char* const kUnnamedSample;   // "XXX_UNNAMED_XXX"
// The sample text of reads without a read group or sample name.
extern const char* const kNoSample;        // ""

struct ReadSequence {
    const char* sample;
    const char* name;
    const char* bases;
    int start;
    int stop;
    int windowStart;
    int windowStop;
    int count;          // weight in edge counts: 1 for the reference and reads, 1000 for a given allele
    bool isRef;
};

class ReadSequenceList {
public:
    ReadSequenceList(int minSegmentLength, char minBaseQuality)
        : minSegmentLength(minSegmentLength), minBaseQuality(minBaseQuality) {}

    int minSegmentLength;
    char minBaseQuality;          // a read base is usable when its quality byte (signed) is at least this
    int longestSegment = 0;
    int64_t totalSegmentBases = 0;
    int segmentCount = 0;
    std::vector<double> lengthCdf;
    std::vector<ReadSequence> sequences;

    // Appends one sequence as given; no counter changes.
    void addSequence(const char* name, const char* sample, const char* bases, int start, int stop, int count,
                     bool isRef, int windowStart, int windowStop);
    // Adds every run of usable bases (not N, quality >= minBaseQuality) of b[0..n) that is at least
    // minSegmentLength long, as segments of b under the read's name and its read group's sample. q is indexed
    // like b.
    void addReadSegments(const Read& read, const char* b, const char* q, int n, int windowStart, int windowStop);
    // addReadSegments over the read's bases [from, to), q being the read's whole quality array.
    void addRead(const Read& read, int from, int to, const char* q, int windowStart, int windowStop);
    // Share of all non-reference bases that lie in sequences no longer than n; 0 for an empty list, 1 when
    // n reaches the longest. The table is built at the first call and kept.
    double lengthFraction(size_t n);

private:
    void buildLengthCdf();
};

}  // namespace GRAPH
