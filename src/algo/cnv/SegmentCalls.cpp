// Segment calls, the segment table file, and the segment list operations of the joint segmentation.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "algo/cnv/ACNVSegment.h"
#include "algo/cnv/Matrix.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"

namespace {

// The sample SD; an empty set gives -0 (so the threshold is zero), one value NaN.
double spread(const std::vector<double>& v) {
    if (v.empty()) return -0.0;
    return cnv::sampleStdDev(v.data(), (int)v.size());
}

}  // namespace

// Works in two passes over the values of the segments whose log2 mean lies under outlierCutoff.
// The first pass takes their mean and SD, the second drops values that are neutralThreshold SDs or
// more from that mean, and the SD of what is left becomes the calling threshold. Segment means
// must already be set on the linear scale, as segment() and readSegFile leave them.
void Segments::callSegments(double outlierCutoff, double neutralThreshold) {
    std::vector<double> collected;
    for (const Segment* s : segments) {
        // Written as a negated test so that a segment whose log2 mean is NaN is skipped too.
        if (!(std::log2(s->mean) < outlierCutoff)) continue;
        for (int i = s->start; i < s->end; ++i) collected.push_back(sourceValues ? sourceValues[i] : values[(size_t)i]);
    }
    double m = 0;
    for (double v : collected) m += v;
    m /= (double)collected.size();
    const double sd = spread(collected);
    std::vector<double> kept;
    // The comparison is strict, so an SD of zero or NaN keeps nothing. The second spread is then
    // zero, and a segment with a log2 mean above or below zero gets called.
    for (double v : collected)
        if (std::fabs(v - m) < neutralThreshold * sd) kept.push_back(v);
    const double threshold = spread(kept);
    if (cnvDebugLevel == 2)
        fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", (int)collected.size(), m, sd);
    if (cnvDebugLevel) fprintf(stderr, "Filtering threshold to call variant: %g.\n", threshold);
    for (Segment* s : segments) {
        const double h = std::log2(s->mean);
        // With a threshold of 0.2, log2 means of -0.5, 0.1 and 0.3 give -1, 0 and 1; a mean
        // exactly on the threshold stays 0. A NaN threshold, as when a single value was kept,
        // fails both tests and leaves the call at 0.
        s->call = h < -threshold ? -1 : h > threshold ? 1 : 0;
    }
}

void Segments::writeSegFile(const std::string& path, const std::string& sample,
                            const std::vector<std::string>& contigs) const {
    FILE* f = cnv::openTextOutput(path);
    fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", f);
    std::map<std::string, size_t> first;
    const char* previous = nullptr;
    for (size_t i = 0; i < segments.size(); ++i) {
        const char* contig = targets[(size_t)segments[i]->start]->contig;
        // emplace leaves an existing entry alone, so a contig maps to its first segment. The write
        // loop below starts there and stops at the next contig, which relies on the segments of a
        // contig being adjacent in the list.
        if (!previous || strcmp(previous, contig) != 0) first.emplace(contig, i);
        previous = contig;
    }
    for (const std::string& name : contigs) {
        auto it = first.find(name);
        if (it == first.end()) continue;
        for (size_t i = it->second; i < segments.size(); ++i) {
            const Segment* s = segments[i];
            const Target* a = targets[(size_t)s->start];
            // end is exclusive, so the last covered target is end - 1; a segment must cover at
            // least one target to be written.
            const Target* b = targets[(size_t)s->end - 1];
            if (name != a->contig) break;
            // Target starts are 0-based and the table is 1-based with inclusive ends: a target
            // range from 99 to 200 is written as 100 and 200. readSegFile subtracts the 1 again.
            fprintf(f, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.c_str(), a->contig, (int)a->start + 1, (int)b->end,
                    s->count, s->mean, s->call > 0 ? "+" : s->call < 0 ? "-" : "0");
        }
    }
    cnv::closeTextOutput(f, path, name.c_str());
}

// Rows carry no target index, so b walks through the target list and a row takes the next count
// targets. Rows must therefore follow the order of the target list, and the locus check below
// catches a row that does not. The caller owns the result.
Segments* readSegFile(const std::string& sample, const std::string& path,
                      const std::vector<const IntervalList::Target*>& targets, const double* values) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) throw InvalidArgument("Failed to open file segment file.");
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
    // Held by a smart pointer until the end, so a throw on a bad row also frees the segments read
    // so far; the file is closed the same way.
    auto segs = std::make_unique<Segments>(targets, values);
    char buffer[1000];
    int b = 0;
    std::vector<std::string> fields;
    while (fgets(buffer, sizeof buffer, f)) {
        if (buffer[0] == '#' || strncmp(buffer, "Sample", 6) == 0) continue;
        cnv::splitTableLine(buffer, fields);
        if (fields.size() != 7) throw RuntimeError("CNV result file  is ill-formed.");
        if (fields[0] != sample) throw RuntimeError("Sample name of the CNV result file does not match.");
        const uint32_t start = (uint32_t)strtoul(fields[2].c_str(), nullptr, 0) - 1;
        const uint32_t end = (uint32_t)strtoul(fields[3].c_str(), nullptr, 0);
        const long count = strtol(fields[4].c_str(), nullptr, 10);
        const float mean = (float)strtod(fields[5].c_str(), nullptr);
        const int call = fields[6] == "+" ? 1 : fields[6] == "-" ? -1 : 0;
        // A row must cover at least one target and stay within the list.
        if (count < 1 || (size_t)b + (size_t)count > targets.size()) throw RuntimeError("CNV result file  is ill-formed.");
        const IntervalList::Target* first = targets[(size_t)b];
        const IntervalList::Target* last = targets[(size_t)b + (size_t)count - 1];
        if (fields[1] != first->contig || start != first->start || end != last->end)
            throw RuntimeError("Interval list contig/start/end locus does not match those in the CNV result file.");
        // The value pointer is moved on to the first target of this row, because the constructor
        // copies count values from where it points. Without values the copy stays empty and
        // signalAt throws.
        auto* s = new Segment(segs.get(), fields[1], b, b + (int)count, values ? values + b : nullptr);
        s->mean = mean;
        s->call = call;
        segs->segments.push_back(s);
        b += (int)count;
    }
    return segs.release();
}

void Segments::mergeNeutral() {
    size_t i = 0;
    while (i + 1 < segments.size()) {
        Segment* a = segments[i];
        Segment* b = segments[i + 1];
        if (a->call == 0 && b->call == 0 && a->contig == b->contig) {
            a->end = b->end;
            a->count += b->count;
            a->values.insert(a->values.end(), b->values.begin(), b->values.end());
            delete b;
            // i stays put after a merge, so the grown segment is compared with its new neighbour.
            // Neutral segments of 10, 5 and 7 targets in a row end up as one of 22.
            segments.erase(segments.begin() + (long)i + 1);
        } else {
            ++i;
        }
    }
}

void Segments::setSegments(const std::vector<ACNVSegment>& list) {
    for (Segment* s : segments) delete s;
    segments.clear();
    for (const ACNVSegment& r : list) {
        auto* s = new Segment(this);
        s->contig = r.contig;
        s->start = r.snpFirst;
        s->end = r.snpEnd;
        s->count = r.snpEnd - r.snpFirst;
        // A joint segment without sites keeps an empty value copy; the test keeps a negative or
        // reversed range away from the iterator arithmetic.
        if (r.snpFirst >= 0 && r.snpEnd > r.snpFirst)
            s->values.assign(values.begin() + r.snpFirst, values.begin() + r.snpEnd);
        segments.push_back(s);
    }
}
