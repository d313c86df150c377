#include "algo/assembler/HaplotypeLess.h"

#include <cmath>
#include <cstring>

namespace {

int64_t scaledScore(double score) {
    const double s = std::trunc(score * 1000000.0);
    if (!(s == s)) return 0;   // NaN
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
    return strncmp(a->bases, b->bases, a->length) < 0;
}
