/*
 * Ranks candidate haplotypes through a chain of keys, each consulted only when the ones before it
 * tie, and separately renders a read-sequence entry as one line of trace text.
 */
#include "algo/assembler/HaplotypeLess.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

int64_t scaledScore(double score) {
    const double s = std::trunc(score * 1000000.0);
    if (!(s == s)) return 0;   // NaN
    // The bounds sit just inside the 64-bit range (about 9.223e18), so huge or infinite scores
    // saturate and the cast below stays defined.
    if (s >= 9.2e18) return INT64_MAX;
    if (s <= -9.2e18) return INT64_MIN;
    return (int64_t)s;
}

}  // namespace

bool HaplotypeLess(const Haplotype* a, const Haplotype* b) {
    if (a->isRef != b->isRef) return a->isRef;
    const int64_t sa = scaledScore(a->score), sb = scaledScore(b->score);
    if (sa != sb) return sa > sb;
    if (a == b) return false;
    if (a->length != b->length) return a->length < b->length;
    if (a->bases == b->bases) return false;
    // Lengths are equal here, so one count bounds both buffers, which may lack a terminator.
    return strncmp(a->bases, b->bases, a->length) < 0;
}

std::string formatClipDebug(const GRAPH::ReadSequence& entry) {
    if (!entry.name) return std::string();
    std::string text = entry.name;
    text += ':' + std::to_string(entry.start) + '-' + std::to_string(entry.stop);
    text += ":(" + std::to_string(entry.windowStart) + ',' + std::to_string(entry.windowStop) + "):";
    text += std::to_string(entry.count) + ':';
    if (entry.stop > entry.start) text.append(entry.bases + entry.start, (size_t)(entry.stop - entry.start));
    text += ':';
    text += entry.isRef ? 'r' : '-';
    return text;
}
