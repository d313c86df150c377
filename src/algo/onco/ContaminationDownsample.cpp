/*
 * Picks, for one sample at one site, which informative reads to give up to contamination and marks
 * the rest as survivors. run assigns reads to their best allele, then tries removals from one
 * allele or split over two and lets score judge the counts that would remain. The chosen targets
 * become per-allele removal quotas, which a second walk over the reads spends. Both walks use the
 * same participation test, so reads outside the sample or mask keep their status.
 */
#include "algo/onco/ContaminationDownsample.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "readdata/reads/Read.h"

namespace ContaminationDownsample {

// A lower score means counts closer to one allele or two equal ones: {30, 10} of 40 gives 40 - 30
// = 10, while {20, 19, 1} of 40 gives 40 - 38 = 2. The counts come by value because they are
// sorted here.
int score(std::vector<int> counts, int total) {
    std::sort(counts.begin(), counts.end());
    const int L = counts[counts.size() - 1], S = counts[counts.size() - 2];
    return 2 * S <= L ? total - L : total - 2 * S;
}

void run(const std::vector<ReadClip>& clips, std::vector<int>& status, int mask,
         const std::function<bool(size_t)>& inSample, double fraction, int mode, const std::vector<double>& lik,
         size_t nAllele, const std::vector<std::pair<std::string, int>>& keys, FILE* debug, const char* sample,
         double tolerance) {
    const size_t nRead = status.size();
    assert((int)lik.size() == (int)(nRead * nAllele) && "(int)readLikelihoods.size() == nRead * nAllele");
    std::vector<int> best(nRead, -1), counts(nAllele, 0);
    int total = 0;
    auto participates = [&](size_t r) { return (status[r] & mask) == mask && inSample(r); };
    for (size_t r = 0; r < nRead; ++r) {
        if (!participates(r)) continue;
        const double* row = lik.data() + r * nAllele;
        size_t b = 0;
        int s = -1;
        for (size_t a = 1; a < nAllele; ++a) {
            if (row[a] > row[b] + tolerance) {
                s = (int)b;
                b = a;
            } else if (s < 0 || row[a] > row[s] + tolerance) {
                s = (int)a;
            }
        }
        // A lead of more than 0.2 in log10, a factor of about 1.58, makes a read informative. The
        // others keep best = -1, stay out of total and survive in both modes.
        if (s >= 0 && row[b] - row[s] > 0.2) {
            ++counts[b];
            ++total;
            best[r] = (int)b;
        }
    }
    const int toRemove = (int)(total * fraction);
    const size_t nKeys = std::min(keys.size(), nAllele);
    if (debug) {
        fprintf(debug, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n", sample, fraction, (int)nAllele);
        for (size_t i = 0; i < nKeys; ++i) {
            fprintf(debug, "reads for allele %s%s", keys[i].first.c_str(), keys[i].second == 0 ? "*\n" : "\n");
            for (size_t r = 0; r < nRead; ++r)
                if (best[r] == keys[i].second)
                    fprintf(debug, "R%d %s\t%u\t%d\t%s\n", (int)r, clips[r].read->name, clips[r].sloc + 1,
                            clips[r].eoff - clips[r].soff, clips[r].read->cigarString().c_str());
        }
        fprintf(debug, "totalValidRead %d numReadsToRemove %d\n", total, toRemove);
    }
    std::vector<int> targets = counts;
    if (toRemove >= 1) {
        // With counts {30, 10} and toRemove 4 the start score is 10. Taking all 4 from the second
        // allele leaves {30, 6} with score 6, a split leaves {28, 8} with score 8, so the targets
        // become {30, 6}. A tie keeps the earlier candidate.
        int bestScore = score(counts, total);
        const int half = toRemove / 2;
        for (size_t i = 0; i < nKeys; ++i)
            for (size_t j = 0; j < nKeys; ++j) {
                const size_t x = (size_t)keys[i].second, y = (size_t)keys[j].second;
                std::vector<int> cand = counts;
                int ct;
                if (x == y) {
                    cand[x] = std::max(0, counts[x] - toRemove);
                    ct = total + cand[x] - counts[x];
                } else {
                    cand[x] = std::max(0, counts[x] - half);
                    cand[y] = std::max(0, counts[y] - half);
                    ct = total + (cand[x] - counts[x]) + (cand[y] - counts[y]);
                }
                const int sc = score(cand, ct);
                if (sc < bestScore) {
                    targets = cand;
                    bestScore = sc;
                }
            }
    }
    if (debug) {
        fprintf(debug, "Allele:");
        for (size_t i = 0; i < nKeys; ++i) fprintf(debug, "\t%s%s", keys[i].first.c_str(), keys[i].second == 0 ? "*" : "");
        fprintf(debug, "\ncounts:");
        for (size_t i = 0; i < nKeys; ++i) fprintf(debug, "\t%d", counts[(size_t)keys[i].second]);
        fprintf(debug, "\ntarget:");
        for (size_t i = 0; i < nKeys; ++i) fprintf(debug, "\t%d", targets[(size_t)keys[i].second]);
        fputc('\n', debug);
    }
    std::vector<int> remove(nAllele);
    for (size_t a = 0; a < nAllele; ++a) remove[a] = counts[a] - targets[a];
    if (mode == 0) {
        std::vector<int> removed(nAllele, 0);
        for (size_t r = 0; r < nRead; ++r) {
            if (!participates(r)) continue;
            const int a = best[r];
            if (a >= 0 && removed[(size_t)a] < remove[(size_t)a])
                ++removed[(size_t)a];
            else
                status[r] |= kSurvivedBit;
        }
        return;
    }
    std::vector<int32_t> remaining(counts.begin(), counts.end()), seed(nAllele);
    // The generator starts from the allele's count and quota, so equal input draws the same reads.
    // The arithmetic is unsigned because it may wrap.
    for (size_t a = 0; a < nAllele; ++a) seed[a] = (int32_t)((uint32_t)counts[a] * 32719u + (uint32_t)remove[a]);
    for (size_t r = 0; r < nRead; ++r) {
        if (!participates(r)) continue;
        const int a = best[r];
        if (a < 0) {
            status[r] |= kSurvivedBit;
            continue;
        }
        // n counts this allele's undecided reads, this one included, so the modulo below never
        // divides by zero. The draw stays below n, so once the quota equals n the remaining reads
        // all go and the quota is met exactly.
        const int32_t n = remaining[(size_t)a];
        remaining[(size_t)a] = n - 1;
        if (remove[(size_t)a] < 1) {
            status[r] |= kSurvivedBit;
            continue;
        }
        const int32_t v = (int32_t)(((uint32_t)seed[(size_t)a] + 1u) * 32719u + 3u);
        seed[(size_t)a] = (v % 32749) % n;
        if (seed[(size_t)a] < remove[(size_t)a]) {
            --remove[(size_t)a];
        } else {
            status[r] |= kSurvivedBit;
        }
    }
}

}  // namespace ContaminationDownsample
