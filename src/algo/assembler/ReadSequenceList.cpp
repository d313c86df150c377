/*
 * Cuts reads into runs of usable bases and reports how the non-reference bases are spread over
 * sequence lengths. Reads come in through addRead or addReadSegments and end in addSequence, which
 * stores pointers and offsets. The first lengthFraction call on a non-empty list computes the
 * length table from what is stored; once filled, it ignores sequences added later.
 */
#include "algo/assembler/ReadSequenceList.h"

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

#include <algorithm>

namespace GRAPH {

const char* const kUnnamedSample = "XXX_UNNAMED_XXX";
const char* const kNoSample = "";

namespace {
constexpr char kSkipBase = 'N';
}

void ReadSequenceList::addSequence(const char* name, const char* sample, const char* bases, int start, int stop,
                                   int count, bool isRef, int windowStart, int windowStop) {
    sequences.push_back(ReadSequence{sample, name, bases, start, stop, windowStart, windowStop, count, isRef});
}

void ReadSequenceList::addReadSegments(const Read& read, const char* b, const char* q, int n, int windowStart,
                                       int windowStop) {
    // A read without a sample name still needs a printable, shared sample text of its own.
    const char* sample = read.rg && read.rg->sample ? read.rg->sample : kNoSample;
    auto usable = [&](int i) { return b[i] != kSkipBase && (signed char)q[i] >= (signed char)minBaseQuality; };
    int i = 0;
    while (i < n) {
        while (i < n && !usable(i)) i++;
        if (i >= n) break;
        int s = i, e = i;
        while (e < n && usable(e)) e++;
        if (e - s >= minSegmentLength) {
            addSequence(read.name, sample, b, s, e, 1, false, windowStart, windowStop);
            totalSegmentBases += e - s;
            segmentCount++;
            longestSegment = std::max(longestSegment, e - s);
        }
        // Base e is unusable or e equals n, so the scan can resume one past it. With n 12, minimum
        // length 4 and only base 5 unusable, the segments are [0,5) and [6,12).
        i = e + 1;
    }
}

void ReadSequenceList::addRead(const Read& read, int from, int to, const char* q, int windowStart,
                               int windowStop) {
    // Shifting both pointers by from makes index 0 the base at from, so the window bounds move by
    // the same amount and may become negative.
    addReadSegments(read, read.getBases() + from, q + from, to - from, windowStart - from, windowStop - from);
}

void ReadSequenceList::buildLengthCdf() {
    int m = 0;
    for (const ReadSequence& s : sequences)
        if (!s.isRef) m = std::max(m, s.stop - s.start);
    // Without a non-reference base the table stays empty, which also avoids dividing by a zero
    // total; lengthFraction then returns 1.
    if (m <= 0) return;
    std::vector<int64_t> h((size_t)m + 1, 0);
    for (const ReadSequence& s : sequences)
        if (!s.isRef && s.stop - s.start >= 0) h[(size_t)(s.stop - s.start)]++;
    double total = 0;
    for (int l = 1; l <= m; l++) total += (double)l * (double)h[(size_t)l];
    lengthCdf.assign((size_t)m + 1, 0.0);
    double sum = 0;
    for (int l = 1; l <= m; l++) {
        sum += (double)l * (double)h[(size_t)l];
        // Weighted by bases, not by sequences: lengths 10 and 30 give 10/40 = 0.25 at index 10 and
        // 1 at index 30.
        lengthCdf[(size_t)l] = sum / total;
    }
}

double ReadSequenceList::lengthFraction(size_t n) {
    if (sequences.empty()) return 0;
    if (lengthCdf.empty()) buildLengthCdf();
    return n + 1 < lengthCdf.size() ? lengthCdf[n] : 1.0;
}

}  // namespace GRAPH
