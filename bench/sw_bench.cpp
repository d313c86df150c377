// Smith-Waterman benchmark: cell updates per second (with traceback and CIGAR) of our engines beside parasail's
// striped 16-bit kernels on the same pairs, and the stitched prepared-reference batch against per-pair
// alignment. Built only when parasail is installed (bench/run-sw prints the ratios).
//   sw_bench [pairs] [reps]
// Output lines "name value": <engine>_cups, parasail_sg_cups, parasail_sw_cups, stitched_ms, perpair_ms.
#include "algo/assembler/SWPairwiseAlignment.h"

#include <parasail.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace SMITHWATERMAN;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string randomSeq(std::mt19937& rng, int n) {
    static const char kBases[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = kBases[rng() % 4];
    return s;
}

// One draw per base picks the edit. At rate 0.05, r below about 0.0167 puts in a random base
// (which may equal the old one), below about 0.0333 drops the base, and below 0.05 keeps it and
// adds a random base after it. The result can therefore be shorter or longer than s.
std::string mutate(std::mt19937& rng, const std::string& s, double rate) {
    std::string out;
    std::uniform_real_distribution<double> u(0, 1);
    for (char c : s) {
        const double r = u(rng);
        if (r < rate / 3) {
            out += "ACGT"[rng() % 4];
        } else if (r < 2 * rate / 3) {
        } else if (r < rate) {
            out += c;
            out += "ACGT"[rng() % 4];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int nPairs = argc > 1 ? atoi(argv[1]) : 200;
    const int reps = argc > 2 ? atoi(argv[2]) : 3;
    // The fixed seed repeats the same input on every run. The 400-base core further down comes
    // from the same generator, so it also changes with the pair count.
    std::mt19937 rng(11);
    std::vector<std::pair<std::string, std::string>> pairs;
    double cells = 0;
    for (int k = 0; k < nPairs; k++) {
        std::string ref = randomSeq(rng, 500);
        const int altLen = 300 + (int)(rng() % 301);
        // The inner min keeps the modulus at 1 or more. An altLen of 300 allows starts 0 to 200;
        // from 500 up the start is 0, substr yields the whole reference and the padding below
        // supplies the rest.
        const int start = (int)(rng() % (500 - std::min(altLen, 500) + 1));
        std::string alt = mutate(rng, ref.substr(start, altLen), 0.05);
        while ((int)alt.size() < altLen) alt += "ACGT"[rng() % 4];
        pairs.emplace_back(ref, alt);
        // Uses the real length of alt, since insertions can leave it longer than altLen. The sum
        // is the work of one pass over all pairs, so it is divided by the time of one pass.
        cells += (double)ref.size() * alt.size();
    }
    // Scores that fit parasail's 16-bit lanes on these lengths.
    const Parameters params(2, -3, -5, -2);
    Cigar cigar;
    SWPairwiseAlignmentResult result(&cigar);

    for (const char* name : {"base-ar", "base-ra", "sse2-ar", "sse4-ar", "sse4-ra", "orig"}) {
        if (!SWEngine::supported(name)) continue;
        std::unique_ptr<SWEngine> e(SWEngine::createByName(name));
        double best = 1e30;
        // "orig" gets a single pass, so its figure is not the best of several as for the other
        // engines.
        const int r = std::string(name) == "orig" ? 1 : reps;
        for (int rep = 0; rep < r; rep++) {
            const double t0 = now();
            for (auto& [ref, alt] : pairs) {
                result.reset();
                e->alignPair(result, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), params,
                             CLIP_OVERHANGS);
            }
            best = std::min(best, now() - t0);
        }
        printf("%s_cups %.4g\n", name, cells / best);
    }

    // Same match and mismatch scores as params; the gap costs 5 and 2 in the calls below are its
    // -5 and -2 given as positive penalties.
    parasail_matrix_t* matrix = parasail_matrix_create("ACGT", 2, -3);
    for (int kind = 0; kind < 2; kind++) {
        double best = 1e30;
        for (int rep = 0; rep < reps; rep++) {
            const double t0 = now();
            for (auto& [ref, alt] : pairs) {
                parasail_result_t* r =
                    kind == 0 ? parasail_sg_trace_striped_16(alt.data(), (int)alt.size(), ref.data(), (int)ref.size(),
                                                             5, 2, matrix)
                              : parasail_sw_trace_striped_16(alt.data(), (int)alt.size(), ref.data(), (int)ref.size(),
                                                             5, 2, matrix);
                // The CIGAR is extracted and freed inside the timed loop so that parasail, like
                // the engines above, is charged for producing it.
                parasail_cigar_t* c =
                    parasail_result_get_cigar(r, alt.data(), (int)alt.size(), ref.data(), (int)ref.size(), matrix);
                parasail_cigar_free(c);
                parasail_result_free(r);
            }
            best = std::min(best, now() - t0);
        }
        printf("%s_cups %.4g\n", kind == 0 ? "parasail_sg" : "parasail_sw", cells / best);
    }
    parasail_matrix_free(matrix);

    // 64 haplotypes of one 400-base window (a padded reference): every combination of six variant sites (SNPs
    // and small indels) spread over the window, sorted and aligned one after the other.
    const std::string core = randomSeq(rng, 400);
    const std::string window = std::string(kReferencePad) + core + kReferencePad;
    std::vector<std::string> haps;
    // Each bit of mask switches one site on. Mask 5 sets sites 2 and 0: two bases are erased at
    // 160, then the base at 30 is changed. Sites 1 and 4 insert two bases and sites 2 and 5 erase
    // two, so lengths run from 396 to 404.
    for (int mask = 0; mask < 64; mask++) {
        std::string h = core;
        for (int site = 5; site >= 0; site--) {  // right to left, so earlier positions stay put
            if (!(mask >> site & 1)) continue;
            const int pos = 30 + site * 65;
            if (site % 3 == 0)
                h[pos] = h[pos] == 'A' ? 'C' : 'A';
            else if (site % 3 == 1)
                h.insert(pos, "GT");
            else
                h.erase(pos, 2);
        }
        haps.push_back(h);
    }
    // Must come before the hints, which compare each haplotype with its successor in this order.
    std::sort(haps.begin(), haps.end());
    size_t maxLen = 0;
    for (auto& h : haps) maxLen = std::max(maxLen, h.size());
    std::vector<int> hints;
    // A hint is the length of the part of a haplotype that lies before the suffix it shares with
    // the next one. ACGT followed by AGGT shares GT, so its hint is 4 - 2 = 2. The last haplotype
    // has no successor and gets its full length.
    for (size_t k = 0; k < haps.size(); k++) {
        int suffix = 0;
        if (k + 1 < haps.size()) {
            const std::string &a = haps[k], &b = haps[k + 1];
            while (suffix < (int)std::min(a.size(), b.size()) && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
                suffix++;
        }
        hints.push_back((int)haps[k].size() - suffix);
    }
    const Parameters& hp = kDefaultParameters;
    SWEngine* engine = SWEngine::create();
    double stitched = 1e30, perPair = 1e30;
    for (int rep = 0; rep < reps * 5; rep++) {
        double t0 = now();
        // Preparing the window is inside the timed part, so its cost is spread over the 64
        // alignments. maxLen has to cover the longest haplotype aligned afterwards.
        engine->init(window.data(), (int)window.size(), (int)maxLen, &hp, CLIP_OVERHANGS);
        for (size_t k = 0; k < haps.size(); k++) {
            result.reset();
            // No reference is passed here: the window given to init is used, and hints[k] holds
            // only if the haplotypes are taken in sorted order.
            engine->align(haps[k].data(), (int)haps[k].size(), result, hints[k]);
        }
        stitched = std::min(stitched, now() - t0);
        t0 = now();
        // The same haplotypes, scores and overhang strategy, but the window is handed over anew
        // for each alignment.
        for (auto& h : haps) {
            result.reset();
            engine->alignPair(result, window.data(), (int)window.size(), h.data(), (int)h.size(), hp, CLIP_OVERHANGS);
        }
        perPair = std::min(perPair, now() - t0);
    }
    // Both times are for the whole set of 64 haplotypes, each the fastest of reps * 5 passes.
    printf("stitch_engine %s\nstitched_ms %.3f\nperpair_ms %.3f\n", engine->name(), stitched * 1e3, perPair * 1e3);
    return 0;
}
