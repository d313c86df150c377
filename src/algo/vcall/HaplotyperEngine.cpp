// Haplotyper::Engine: construction, the per-piece lifecycle (init, exec, done), the site arrays, the record
// writer with its hold-back for phasing, and the piece bounds on records and reference blocks.
#include <cmath>
#include <cstring>
#include <memory>

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/Haplotyper.h"
#include "base/Exception.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/reads/Read.h"

// Keeps a copy of the parameters but only a pointer to the owner's table, so the Haplotyper must
// outlive its engines. The BAM writer is created only when hapBam is set; init, done and the
// destructor test the pointer for that reason.
Haplotyper::Engine::Engine(const AlgoContext& c, Haplotyper& a)
    : VariantCallAlgo::Engine(c, a),
      Haplotyper::Param(a.param),
      owner(&a),
      profile(50, 17.0, 0.00001, 1),
      hmm(a.hmm),
      table(&a.table),
      bamOutput(a.bam_output) {
    profile.maxPropagation = 50;
    profile.threshold = 0.002;
    sampleLikelihoods.resize(samples->size());
    for (size_t s = 0; s < sampleLikelihoods.size(); ++s) {
        sampleLikelihoods[s].sample = (int)s;
        sampleLikelihoods[s].ploidy = ploidy;
    }
    byteBuffer.reserve(1024);
    if (a.hapBam) bamWriter = new HapBamWriter(*a.hapBam);
}

Haplotyper::Engine::~Engine() {
    // A run ended by an error may leave tasks behind whose assembly is still running on the pool.
    for (AssemblyTask* t : tasks) {
        // Deleting a task before its assembly ends would free memory that the pool thread still
        // uses. Exceptions are swallowed here because a destructor must not throw.
        if (t->done.valid()) {
            try {
                t->done.wait();
            } catch (...) {
            }
        }
        delete t;
    }
    tasks.clear();
    // The four site arrays are parts of this one allocation, so this frees them all.
    delete[] siteBlock;
    if (bamWriter) {
        try {
            if (bamWriter->writer) bamWriter->close();
        } catch (...) {
        }
        delete bamWriter;
    }
}

// ---- site arrays --------------------------------------------------------------------------------------------

void Haplotyper::Engine::resetSiteArrays(uint32_t n) {
    const size_t G = (size_t)siteStride();
    const size_t ns = std::max<size_t>(samples->size(), 1);
    if (n > siteCapacity || !siteBlock) {
        const uint32_t c = std::max<uint32_t>(n, 1);
        // Doubles come before the 32-bit integers so that each array stays aligned. With 2
        // samples, 100 sites and a stride of 3: 4800 bytes of likelihoods, 800 of activity, then
        // 400 each for depths and extents, 6400 in all.
        const size_t bytes = ns * c * G * sizeof(double) + (size_t)c * sizeof(double) + 2 * (size_t)c * sizeof(int32_t);
        // Allocated before the old block is freed: if new throws, the old pointers and capacity
        // still hold. Old contents are not carried over.
        char* block = new char[bytes];
        delete[] siteBlock;
        siteBlock = block;
        siteCapacity = c;
        siteLikelihoods = reinterpret_cast<double*>(siteBlock);
        siteActivity = siteLikelihoods + ns * c * G;
        siteDepths = reinterpret_cast<int32_t*>(siteActivity + c);
        siteExtents = siteDepths + c;
    }
    // Clears only the first n sites of each sample; entries beyond n may hold values from an
    // earlier, longer use.
    for (size_t s = 0; s < ns; ++s) memset(likelihoodRow(s, 0), 0, (size_t)n * G * sizeof(double));
    memset(siteDepths, 0, (size_t)n * sizeof(int32_t));
    memset(siteExtents, 0, (size_t)n * sizeof(int32_t));
    memset(siteActivity, 0, (size_t)n * sizeof(double));
}

// ---- reads --------------------------------------------------------------------------------------------------

int Haplotyper::Engine::sampleColumn(const Read* r) const {
    // Gives -1 when the read's sample number is negative or outside the index; usableRead rejects
    // such reads.
    int sn = readSampleNumber(r);
    if (sn < 0 || (size_t)sn >= sampleIndex->size()) return -1;
    return (*sampleIndex)[(size_t)sn];
}

bool Haplotyper::Engine::usableRead(const Read* r) const {
    return sampleColumn(r) >= 0 && (int)r->mapq >= min_map_qual;
}

// ---- lifecycle ----------------------------------------------------------------------------------------------

void Haplotyper::Engine::init() {
    VariantCallAlgo::Engine::init();
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    profile.reset(ctx->shard.source ? ctx->shard.source->start : S);
    const Locus pad = (Locus)std::max(region_extension, profile.propagationWidth());
    // Clamped before subtracting, since a position cannot go below 0: S = 100 with a pad of 150
    // gives 0.
    start = S < pad ? 0 : S - pad;
    // Summed in 64 bits so that the addition cannot wrap before the cuts to the contig length and
    // the 32-bit range.
    uint64_t wend = (uint64_t)E + pad + 2 * (uint64_t)std::max(max_region_size, 0);
    if (ctx->contig && wend > ctx->contig->length) wend = ctx->contig->length;
    end = (Locus)std::min<uint64_t>(wend, UINT32_MAX);
    lastRegionStart = lastRegionEnd = S;
    depthWindow.reset(start, resample_read_len);
    activityDeque.reset((int)start);
    holdRecords = false;
    heldRecords.clear();
    bamPart.clear();
    if (bamWriter) {
        bamPart = Algo::Engine::tempfile(bamOutput, 0);
        bamWriter->open(bamPart.c_str());
    }
}

// Scanning trails the given range by region_extension, and the first and last calls add the
// window's two ends. With an extension of 100, a shard 1000-2000 and a window starting at 850,
// exec(1000, 1500) scans 850-900 and 900-1400; exec(1500, 2000) scans 1400-1900 and then 1900 to
// the window's end. Calls must therefore follow each other without gaps or overlaps.
void Haplotyper::Engine::exec(Locus a, Locus b) {
    auto behind = [this](Locus x) -> Locus {
        int64_t v = (int64_t)x - region_extension;
        if (v < 0) return 0;
        return (Locus)std::min<int64_t>(v, UINT32_MAX);
    };
    const Locus e = behind(a), f = behind(b);
    if (a == ctx->shard.start && start < e) scanActivity(start, e);
    scanActivity(e, f);
    if (b == ctx->shard.end && f < end) scanActivity(f, end);
    runTasks(false);
}

Algo::Result* Haplotyper::Engine::done() {
    Locus itemEnd = ctx->shard.source ? ctx->shard.source->end : ctx->shard.end;
    if (ctx->contig && itemEnd > ctx->contig->length) itemEnd = ctx->contig->length;
    // The profile is flushed before the final runTasks, and the BAM part is closed only after it.
    profile.flush(itemEnd);
    runTasks(true);
    std::unique_ptr<Result> r(new Result());
    r->vcf = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    if (bamWriter) bamWriter->close();
    r->bamPart = bamPart;
    // Hands the counts to the result and leaves the engine with cleared ones for the next piece.
    std::swap(r->metrics, stats);
    stats.reset();
    return r.release();
}

// ---- records ------------------------------------------------------------------------------------------------

namespace {

bool isNonRef(const Allele& a) {
    static const char* code = lookupSymbolicAllele("<NON_REF>", 9);
    return a.length == 1 && code && a.bases && a.bases[0] == code[0];
}

}  // namespace

void Haplotyper::Engine::writeRecord(const VariantContext& rec) {
    // A record counts as a reference block when its first alternative is <NON_REF>. A block with
    // nothing held before it can be written at once without breaking the order; after the first
    // held record, blocks must queue as well.
    const bool block = !rec.alts.empty() && isNonRef(rec.alts[0]);
    if (!holdRecords || (heldRecords.empty() && block)) {
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    heldRecords.push_back(rec);
    VariantContext& held = heldRecords.back();
    // Points the held block's one-base reference allele into the engine's own reference window, so
    // that it does not depend on the caller's bases while it waits.
    if (block && (Locus)rec.pos >= refStart && (Locus)rec.pos < refEnd)
        held.ref = Allele(refBases.data() + (rec.pos - refStart), 1, held.ref.flags);
}

void Haplotyper::Engine::annotate(Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                                  const std::vector<GenotypeLikelihoods>& gls, const std::list<Read*>* pileup,
                                  double qual, const std::vector<ReadClip>* reads, const double* readLikelihoods,
                                  const std::vector<int>* readHaplotypes) {
    // Sites outside the half-open shard leave no record. callSites notices this by the unchanged
    // size of heldRecords and keeps them from the phaser.
    if (pos < ctx->shard.start || pos >= ctx->shard.end) return;
    VariantCallAlgo::Engine::annotate(pos, ref, alts, gls, pileup, qual, reads, readLikelihoods, readHaplotypes);
}

void Haplotyper::Engine::addReferenceSites(Locus from, Locus to, const char* bases, const int* depths,
                                           const double* likelihoods, int n) {
    const Locus lo = std::max(from, ctx->shard.start), hi = std::min(to, ctx->shard.end);
    if (lo >= hi) return;
    // All per-site inputs start at from, so each is advanced by the same number of sites: from 90
    // with a shard start of 100 skips 10 bases, 10 depths and 10 likelihood rows.
    const size_t skip = lo - from;
    const size_t G = (size_t)siteStride();
    const double* rows = likelihoods + skip * G;
    if (G != (size_t)n + 1) {
        // Ploidy 1: the site arrays keep diploid-width rows for the activity scan; pack the used entries.
        workVector.resize((size_t)(hi - lo) * (size_t)(n + 1));
        // With n = 1 and a stride of 3, entries 3 and 4 (the second site) move to places 2 and 3.
        for (size_t i = 0; i < (size_t)(hi - lo); ++i)
            for (int j = 0; j <= n; ++j) workVector[i * (size_t)(n + 1) + (size_t)j] = rows[i * G + (size_t)j];
        rows = workVector.data();
    }
    VariantCallAlgo::Engine::addReferenceSites(lo, hi, bases + skip, depths + skip, rows, n);
}
