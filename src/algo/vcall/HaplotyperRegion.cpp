// Region calculation of the Haplotyper: the candidate events of the assembled haplotypes, the read clips of the
// likelihood window, the read-by-haplotype pair-HMM in pool tasks, realignment of the reads to their best
// haplotype and the haplotype BAM records of the region.
#include <algorithm>
#include <exception>
#include <future>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/SWPairwiseAlignment.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HaplotyperSite.h"
#include "base/Timer.h"
#include "base/thread_coop.h"

namespace HaplotyperSite {

void likelihoodRanges(size_t rows, size_t cols, int64_t chunkCells, RowRanges& out) {
    out.clear();
    const uint64_t cells = (uint64_t)rows * cols;
    if (chunkCells < 1 || cols == 0 || (uint64_t)chunkCells >= cells) {
        out.emplace_back(0u, (uint32_t)rows);
        return;
    }
    const size_t run = std::max<size_t>(1, ((size_t)chunkCells + cols - 1) / cols);
    for (size_t r = 0; r < rows; r += run) out.emplace_back((uint32_t)r, (uint32_t)std::min(rows, r + run));
}

void realignRanges(size_t rows, size_t run, RowRanges& out) {
    out.clear();
    if (rows <= run || run == 0) {
        out.emplace_back(0u, (uint32_t)rows);
        return;
    }
    for (size_t r = 0; r < rows; r += run) out.emplace_back((uint32_t)r, (uint32_t)std::min(rows, r + run));
}

void runRanges(thread_coop* pool, const RowRanges& ranges, const std::function<void(uint32_t, uint32_t)>& fn) {
    if (!pool || ranges.size() < 2) {
        for (const auto& r : ranges) fn(r.first, r.second);
        return;
    }
    std::vector<std::future<void>> tasks;
    tasks.reserve(ranges.size());
    for (const auto& r : ranges) {
        const uint32_t first = r.first, end = r.second;
        tasks.push_back(pool->submit([&fn, first, end] { fn(first, end); }));
    }
    // Every task must be finished before the caller's data goes away, so the first failure waits for the rest.
    std::exception_ptr failure;
    for (auto& t : tasks) {
        pool->run(0);
        try {
            t.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& likelihoods,
                      const Haplotype& ref, std::vector<ReadClip>& clips, uint32_t first, uint32_t end,
                      int debugFlags) {
    static TimerStats* timer = getTimer("realign");
    ScopedTimer scope(timer);
    const size_t nHaps = haplotypes.size();
    if (nHaps == 0) return;
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::CLIP_OVERHANGS);
    for (uint32_t i = first; i < end; ++i) {
        const double* row = likelihoods.data() + (size_t)i * nHaps;
        if (std::isnan(row[0])) continue;
        size_t best = 0;
        for (size_t h = 1; h < nHaps; ++h)
            if (row[h] > row[best]) best = h;
        const Haplotype& hap = *haplotypes[best];
        ReadClip& clip = clips[i];
        const int len = clip.eoff - clip.soff;
        if (len < 1 || hap.length == 0) continue;
        const char* bases = clip.read->getBases() + clip.soff;
        Cigar swCigar;
        SMITHWATERMAN::SWPairwiseAlignmentResult result;
        result.cigar = &swCigar;
        aligner.align(result, hap.bases, (int)hap.length, bases, len, SMITHWATERMAN::kDefaultParameters);
        if (result.alignmentOffset < 0) continue;
        const bool check = (debugFlags & 16) != 0;
        if (check) assemblerCheck(swCigar.getQueryLength() == len, "swCigar.getReadLength() == len");
        Cigar cigar1;
        const int offset = swCigar.projectToReference(hap.cigar, cigar1, result.alignmentOffset);
        const int64_t start = (int64_t)hap.loc.start + offset;
        if (check) assemblerCheck(cigar1.getQueryLength() == len, "cigar1.getReadLength() == len");
        const int64_t refIndex = start - ref.loc.start;
        // A read projected before the reference haplotype cannot be left-aligned against it; it keeps its own
        // alignment, as a read that does not align does.
        if (refIndex < 0 || start < 0) continue;
        Cigar cigar2;
        CigarUtils::leftAlignCigarSequentially(cigar1, ref.bases, ref.length, bases, (size_t)len, (int)refIndex, 0,
                                               cigar2, false);
        if (check) assemblerCheck(cigar2.getQueryLength() == len, "cigar2.getReadLength() == len");
        new RealignedRead(clip, (uint32_t)start, cigar2, (int)best, true);
    }
}

}  // namespace HaplotyperSite
