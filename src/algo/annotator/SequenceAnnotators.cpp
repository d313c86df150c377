// GC content, tandem repeat and haplotype entropy: INFO keys about the sequence around a site.
#include <cmath>
#include <string>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotators.h"
#include "base/MathUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/VariantContext.h"

// Only capital G, C, A and T are counted, so an N shrinks the denominator: GGCAN gives 3 of 4, or
// 75.00. Without reference bases, or with no G or C at all, the value is 0.00, and the gc > 0 test
// also prevents 0/0.
void GCContentAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    long gc = 0, at = 0;
    if (ctx.refBases)
        for (char b : *ctx.refBases) {
            if (b == 'G' || b == 'C') ++gc;
            else if (b == 'A' || b == 'T') ++at;
        }
    setInfo(record, "GC", "%.2f", gc > 0 ? 100.0 * gc / (double)(gc + at) : 0.0);
}

namespace {

// Length of the longest run of window bases from position `from` on that follows the unit from phase.
long extension(const AnnotationContext& ctx, const std::string& unit, long phase) {
    // The run starts one base after the site, so it covers the reference allele's own bases again.
    // The caller allows for this by subtracting eR.
    long from = (long)ctx.pos + 1;
    long end = (long)ctx.refEnd;
    if (end <= from) return end - from;
    const std::vector<char>& w = *ctx.refBases;
    long u = (long)unit.size(), x = 0;
    for (long p = from; p < end; ++p, ++x) {
        long i = p - (long)ctx.refStart;
        if (i < 0 || i >= (long)w.size() || w[i] != unit[(size_t)((phase + x) % u)]) break;
    }
    return x;
}

// Length of the longest prefix of bases[1, len) that follows the unit.
long followUnit(const char* bases, long len, const std::string& unit) {
    long u = (long)unit.size(), c = 0;
    while (1 + c < len && bases[1 + c] == unit[(size_t)(c % u)]) ++c;
    return c;
}

}  // namespace

// Worked example: the window reads A TTT G, R is AT and the alternate is A. The unit is T, cR is
// 1, eR is 1 and xR is 3, so the reference count is (1 + 3) - 1 = 3. The alternate gets (0 + 3) -
// 1 = 2. A return inside the loop leaves the record without any of the keys, even if earlier
// alternates qualified.
void TandemRepeatAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    const Allele& R = *ctx.ref;
    const long r = R.length;
    std::string ru;
    long rpaRef = 0;
    std::vector<long> rpaAlt;
    for (const Allele& A : *ctx.alts) {
        if (A.length == 0) continue;
        const long a = A.length;
        if (a == r) return;
        const Allele& L = a > r ? A : R;
        std::string S(L.bases + 1, (size_t)(L.length - 1));
        long n = (long)S.size();
        if (n <= 0) return;
        long u = n;
        // Tries periods from the shortest, so ATAT yields AT and not ATAT. Only divisors of n can
        // fill the sequence exactly, and without a hit the whole sequence is the unit.
        for (long cand = 1; cand <= n / 2; ++cand) {
            if (n % cand) continue;
            bool ok = true;
            for (long i = 0; i + cand < n && ok; ++i) ok = S[(size_t)i] == S[(size_t)(i + cand)];
            if (ok) {
                u = cand;
                break;
            }
        }
        std::string unit = S.substr(0, (size_t)u);
        long cR = followUnit(R.bases, r, unit);
        long cA = followUnit(A.bases, a, unit);
        long eR = cR / u;
        long xR = extension(ctx, unit, cR);
        if (cR < r - 1) return;
        long refCount = (cR + xR) / u - eR;
        if (refCount == 0) return;
        // The alternate may run on into the window only if all its bases after the first follow
        // the unit; otherwise its run ends at the first mismatch.
        long countA = cA == a - 1 ? (a - 1) + extension(ctx, unit, a - 1) : cA;
        long altCount = countA / u - eR;
        if (altCount == 0) return;
        ru = unit;
        rpaRef = refCount;
        rpaAlt.push_back(altCount);
    }
    setInfo(record, "RU", "%s", ru.c_str());
    if (hasInfo("STR")) record.setInfoFlag("STR", true);
    setInfo(record, "RPA", "%d", (int)rpaRef);
    for (long v : rpaAlt) setInfo(record, "RPA", "%d", (int)v);
}

void EntropyAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    if (ctx.pileup || !ctx.reads) return;
    int total = 0;
    std::vector<int> perHap;
    for (size_t k = 0; k < ctx.reads->size(); ++k) {
        const ReadClip& clip = (*ctx.reads)[k];
        if (!(clip.sloc <= ctx.pos && ctx.pos < clip.eloc)) continue;
        if (ctx.readLikelihoods) {
            double v = ctx.readRow(k)[0];
            // Only a NaN with its sign bit set excludes the read; a NaN without it still counts.
            if (std::isnan(v) && std::signbit(v)) continue;
        }
        ++total;
        int h = ctx.readHaplotypes && k < ctx.readHaplotypes->size() ? (*ctx.readHaplotypes)[k] : -1;
        if (h >= 0) {
            if ((size_t)h >= perHap.size()) perHap.resize((size_t)h + 1, 0);
            ++perHap[(size_t)h];
        }
    }
    if (!hasInfo("Entropy")) return;
    // This is log10 of total! / (c1! c2! ...), divided by the reads: four reads split 2 and 2 give
    // log10(6) / 4 = 0.19. A read without a haplotype raises total only, as if it stood alone on
    // one.
    double e = log10Factorial(total);
    for (int c : perHap) e -= log10Factorial(c);
    setInfo(record, "Entropy", "%.2f", e / total);
}
