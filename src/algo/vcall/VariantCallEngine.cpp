// VariantCallAlgo::Engine: per-piece output, record writing, allele-count posteriors, the annotation step and
// the gVCF reference blocks.
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/vcall/VariantCallAlgo.h"
#include "base/Exception.h"
#include "base/Timer.h"
#include "base/io/IOHandle.h"
#include "base/io/MemoryFiles.h"
#include "base/thread_coop.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/RegionSpec.h"
#include "readdata/variant/VCFWriter.h"

namespace {
// What the pieces of all engines may hold in memory before pieces go to temporary files instead.
constexpr size_t kMemoryPieceBytes = size_t(64) << 20;
}  // namespace

// Header, annotators, sample tables and bands are borrowed by pointer, so the algo must outlive
// its engines and leave them unchanged meanwhile. Thresholds and modes are copied here, so a later
// change in the algo does not reach an existing engine.
VariantCallAlgo::Engine::Engine(const AlgoContext& c, VariantCallAlgo& a)
    : Algo::Engine(c, a),
      header(&a.header),
      annotators(&a.annotators),
      samples(&a.samples),
      sampleIds(&a.sampleIds),
      sampleIndex(&a.sampleIndex),
      output(a.output),
      callConf(a.callConf),
      emitConf(a.emitConf),
      emitMode(a.emitMode),
      genotypeModel(a.genotypeModel),
      variantTypes(a.variantTypes),
      gqBands(&a.gqBands),
      priors(a.priors) {
    current.reset(0);
    leading.reset(0);
    record.clear();
    if (a.writer) {
        pieceWriter = a.writer->clone();
        if (c.coop && c.coop->thread_count() > 1) pieceWriter->setThreadCoop(c.coop);
    }
    // Each engine needs its own cache because init() moves it to the contig of that engine's
    // piece.
    if (a.dbsnp) dbsnp = new VCFCache(*a.dbsnp);
    if (a.given) given = new VCFCache(*a.given);
}

VariantCallAlgo::Engine::~Engine() {
    getTimer("annotate")->merge(annotateTimer);
    if (pieceWriter) {
        // An exception must not leave a destructor, since that would terminate the program, so a
        // failed close is dropped here. On the normal path done() has already closed the writer,
        // and there an error does propagate.
        try {
            pieceWriter->close();
        } catch (...) {
        }
        delete pieceWriter;
    }
    delete dbsnp;
    delete given;
}

void VariantCallAlgo::Engine::init() {
    Algo::Engine::init();
    if (pieceWriter) {
        // A piece's records stay in memory while little is held there (the merger takes the pieces in order soon
        // after they end): creating, reading back and deleting a file per piece costs more than a short piece's
        // own work. Beyond that (pieces waiting behind one that holds up the merge) they go to temporary files.
        if (static_cast<const VariantCallAlgo*>(algo)->memoryPieces &&
            MemoryFiles::totalBytes() < kMemoryPieceBytes) {
            // The choice is made once per piece, before any record is written, so the limit is
            // soft: pieces begun just under it can together grow past it.
            tempPath = MemoryFiles::newName();
        } else {
            // "-" is no usable base for a file name, so standard output gets one built from the
            // process id, which differs between runs going on at once.
            std::string base = output == "-" ? "stdout" + std::to_string((long)getpid()) : output;
            tempPath = tempfile(base, 0);
        }
        pieceWriter->open(tempPath);
        pieceWriter->beginContig(ctx->shard.contig);
    }
    // UINT32_MAX arms leadingUnset(), so the first block closed in this piece is held back instead
    // of written. The constructor and done() reset to 0, which does not count as unset, hence
    // init() has to run before each piece.
    leading.reset(UINT32_MAX);
    current.reset(0);
    if (dbsnp) dbsnp->setContig(ctx->shard.contig);
    if (given) given->setContig(ctx->shard.contig);
}

void VariantCallAlgo::Engine::writeRecord(const VariantContext& rec) {
    if (!pieceWriter) return;
    IOHandle* out = pieceWriter->getOutput();
    rec.write(out, *samples);
    if (out->error()) {
        perror(tempPath.c_str());
        throw RuntimeError(algo->name + ": failed to write to temp file");
    }
    // The entry is added only after the error check, so the index never covers a record whose
    // write was seen to fail.
    pieceWriter->addIndexEntry((uint32_t)rec.pos, (uint32_t)rec.end);
}

// endPiece() must run first, as it settles which blocks are in leading and current before they are
// swapped into the result. The writer is closed before the result is returned, so whoever receives
// the path finds a finished file.
Algo::Result* VariantCallAlgo::Engine::done() {
    endPiece();
    if (!pieceWriter) return nullptr;
    std::unique_ptr<Result> r(new Result());
    r->tempPath = tempPath;
    std::swap(r->first, leading);
    std::swap(r->last, current);
    leading.reset(0);
    current.reset(0);
    pieceWriter->endContig(*r);
    pieceWriter->close();
    return r.release();
}

// ---- allele counts ------------------------------------------------------------------------------------------

int VariantCallAlgo::Engine::computeAlleleCounts(const Allele& ref, std::vector<Allele>& alts,
                                                 const std::vector<GenotypeLikelihoods>& gls, double& qual, int mode,
                                                 double callThreshold, double emitThreshold, int model, bool snp) {
    // n counts chromosomes over the samples that have likelihoods, and ploidy becomes -1 once two
    // of them differ. Three diploid samples, one without likelihoods, give n = 4 and ploidy 2.
    int n = 0, ploidy = 0;
    bool first = true;
    for (const GenotypeLikelihoods& g : gls) {
        if (g.log10Likelihoods.empty()) continue;
        n += g.ploidy;
        if (first)
            ploidy = g.ploidy;
        else if (ploidy != g.ploidy)
            ploidy = -1;
        first = false;
    }
    // With no usable sample, qual and alleleCounts keep their earlier values, so the caller must
    // not read them after this return.
    if (first || n == 0) return 0;
    const int nalt = (int)alts.size();
    if (model == 0) {
        const std::vector<double>& prior = priors.priorVector(n, snp);
        if (ploidy == 2)
            multiallelic_diploid_compute(nalt, gls, prior, alleleCounts);
        else
            multiallelic_omniploid_compute(nalt, gls, prior, alleleCounts);
    } else {
        std::vector<double> conc((size_t)nalt + 1);
        conc[0] = priors.refConcentration;
        // Equal length to REF selects the SNP concentration, so a multi-base substitution counts
        // as a SNP here too.
        for (int i = 0; i < nalt; ++i)
            conc[(size_t)i + 1] = alts[(size_t)i].length == ref.length ? priors.snpConcentration : priors.indelConcentration;
        multiallelic_prior_compute(nalt, gls, conc, alleleCounts);
    }
    int passed = 0;
    for (int i = 0; i < nalt; ++i) {
        double absent = (size_t)i < alleleCounts.log10AbsentByAllele.size() ? alleleCounts.log10AbsentByAllele[(size_t)i]
                                                                            : 0.0;
        // Phred-scaled confidence that the allele is present: a log10 absence of -4.2 gives 42,
        // which passes a threshold of 30. A missing entry counts as 0 and so fails any threshold
        // of 0 or more.
        double conf = -10 * absent;
        if (conf > emitThreshold)
            ++passed;
        else if (mode != 3 && !given)
            alts[(size_t)i].length = 0;
    }
    if (passed > 0) {
        qual = -10 * alleleCounts.log10PosteriorZero;
        // The site is dropped only when QUAL is below both thresholds. With callThreshold 30 and
        // emitThreshold 10, a QUAL of 20 is still returned, and annotateVariant() then filters it
        // as LowQual if callConf is 30.
        if (mode != 2 && qual < callThreshold && qual < emitThreshold) return 0;
        return passed;
    }
    // With no ALT passing, QUAL turns into the confidence that the site is not variant, except
    // with given alleles, where it still measures evidence for a variant.
    qual = given ? -10 * alleleCounts.log10PosteriorZero : -10 * alleleCounts.log10PosteriorNonZero;
    if (mode == 1 || mode == 2) {
        if (mode != 2 && qual < callThreshold && qual < emitThreshold) return 0;
        return -1;
    }
    return 0;
}

// ---- annotation step ----------------------------------------------------------------------------------------

void VariantCallAlgo::Engine::annotate(Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                                       const std::vector<GenotypeLikelihoods>& gls, const std::list<Read*>* pileup,
                                       double qual, const std::vector<ReadClip>* reads, const double* readLikelihoods,
                                       const std::vector<int>* readHaplotypes) {
    annotateVariant(ctx->shard.contig, pos, ref, alts, gls, qual, pileup, reads, readLikelihoods, refStart, refEnd,
                    &refBases, knownSites, readHaplotypes);
}

void VariantCallAlgo::Engine::annotateVariant(const char* contig, Locus pos, const Allele& ref,
                                              const std::vector<Allele>& alts,
                                              const std::vector<GenotypeLikelihoods>& gls, double qual,
                                              const std::list<Read*>* pileup, const std::vector<ReadClip>* reads,
                                              const double* readLikelihoods, Locus winStart, Locus winEnd,
                                              const std::vector<char>* winBases,
                                              const std::vector<const VCFCache::Event*>& known,
                                              const std::vector<int>* readHaplotypes) {
    // The context is reused, so every pointer below must be set again at each site; one left over
    // could refer to the previous caller's data. alleleCounts is the engine's own, so
    // computeAlleleCounts() for this site has to come before this call.
    if (!annotation) annotation.reset(new AnnotationContext());
    AnnotationContext& ac = *annotation;
    ac.contig = contig;
    ac.pos = pos;
    ac.ref = &ref;
    ac.alts = &alts;
    ac.qual = qual;
    ac.likelihoods = &gls;
    ac.pileup = pileup;
    ac.reads = reads;
    ac.readLikelihoods = readLikelihoods;
    ac.readHaplotypes = readHaplotypes;
    ac.alleleCounts = &alleleCounts;
    ac.refStart = winStart;
    ac.refEnd = winEnd;
    ac.refBases = winBases;
    ac.samples = samples;
    ac.sampleIds = sampleIds;
    ac.sampleIndex = sampleIndex;
    ac.alleleTypes = ref.variantTypeMask(alts);
    ac.header = header;

    {
        ScopedTimer scope(&annotateTimer, clockSampled);
        ac.writeSite(record);
        ac.writeGenotypes(record);
        ac.writeId(record, known);
        for (const Annotator* a : *annotators) a->annotate(record, ac);
        if (callConf > qual) record.filters.insert("LowQual");
    }
    // The order matters: beforeSite() closes the reference block in front of the record, so that
    // it is written first, and afterSite() reads the record's span before clear() wipes it.
    beforeSite();
    writeRecord(record);
    afterSite(record);
    record.clear();
}

// ---- reference blocks ---------------------------------------------------------------------------------------

void VariantCallAlgo::Engine::flushPending() {
    // The end is saved because the swap below replaces current. The first block of a piece goes to
    // leading, where the merge can still join it to the preceding piece; later ones are written as
    // records. The callers here check first that the block is not empty.
    const uint32_t oldEnd = current.end;
    if (leadingUnset()) {
        std::swap(leading, current);
    } else {
        VariantContext block(current, ctx->shard.contig, samples->empty() ? std::string() : (*samples)[0]);
        writeRecord(block);
    }
    current.reset(oldEnd);
}

void VariantCallAlgo::Engine::addReferenceSites(Locus from, Locus to, const char* bases, const int* depths,
                                                const double* likelihoods, int n) {
    uint32_t s = current.start, e = current.end;
    Locus begin;
    // end < start is the mark afterSite() leaves: the last record covers [end, start). After a
    // record over [100, 104), a call for [101, 110) starts at 104, so no position is reported both
    // by the record and by a block.
    if (e < s) {
        if (to <= s) return;
        current.end = s;
        current.refBases.clear();
        if (s < from) {
            current.start = from;
            begin = from;
        } else {
            begin = s;
        }
    } else {
        if (to <= e) return;
        if (from <= e) {
            begin = e;
        } else {
            // A block must be contiguous, so a gap before from closes the open one.
            if (s < e) flushPending();
            current.start = from;
            current.end = from;
            begin = from;
        }
    }
    const int ng = n + 1;
    for (Locus p = begin; p < to; ++p) {
        // The arrays are indexed from from, not begin, so skipped leading positions must still be
        // present in the caller's data.
        const double* L = likelihoods + (size_t)(p - from) * (size_t)ng;
        int bi = 0;
        for (int k = 1; k < ng; ++k)
            if (L[k] > L[bi]) bi = k;
        double best = L[bi], second = -INFINITY;
        for (int k = 0; k < ng; ++k)
            if (k != bi && L[k] > second) second = L[k];
        double g = -10.0 * (second - best);
        // GQ is the gap between the two best likelihoods, truncated and capped at 99. The negated
        // test also sends NaN to 99, as when all likelihoods are -infinity. Values 0, -2.5, -20
        // give GQ 25.
        int gq = !(g < 99.0) ? 99 : (int)g;
        if (gq < current.bandLow || gq >= current.bandHigh) {
            current.end = p;
            if (current.start < p) flushPending();
            // Finds the first bound above gq; the lower bound is inclusive. With bounds 1, 20, 99,
            // 2147483647, a gq of 20 falls in [20, 99) and 99 in the last band.
            size_t i = 0;
            while (i < gqBands->size() && (*gqBands)[i] <= gq) ++i;
            current.bandHigh = i < gqBands->size() ? (*gqBands)[i] : INT_MAX;
            current.bandLow = i == 0 ? 0 : (*gqBands)[i - 1];
            current.start = p;
            current.end = p;
        }
        current.GQs.push_back(gq);
        current.DPs.push_back(depths[p - from]);
        if (current.minPL.empty()) current.minPL.assign((size_t)ng, INT_MAX);
        for (int k = 0; k < ng; ++k) {
            double pl = std::round(-10.0 * (L[k] - best));
            // Keeps the smallest PL of each genotype over the block. An infinite or NaN value
            // fails the test and leaves the minimum as it was.
            if (pl < (double)INT_MAX) {
                int v = pl <= (double)INT_MIN ? INT_MIN : (int)pl;
                current.minPL[(size_t)k] = std::min(current.minPL[(size_t)k], v);
            }
        }
        current.refBases.push_back(bases[p - from]);
        current.end = p + 1;
    }
    current.end = to;
}

void VariantCallAlgo::Engine::beforeSite() {
    if (current.start < current.end)
        flushPending();
    else if (leadingUnset())
        leading.reset((uint32_t)record.pos);
}

void VariantCallAlgo::Engine::afterSite(const VariantContext& rec) {
    // The span is deliberately reversed as the mark that addReferenceSites() tests. The base after
    // the record is stored too, or '.' when it lies outside the loaded window.
    current.end = (uint32_t)rec.pos;
    current.start = (uint32_t)rec.end;
    current.refBases.clear();
    Locus p = (Locus)rec.end;
    current.refBases.push_back(p >= refStart && p < refEnd && p - refStart < refBases.size() ? refBases[p - refStart]
                                                                                              : '.');
}

// An open block is closed only when the piece reaches the end of its source interval or contig,
// where no continuation can follow. With source end 1000 and contig length 900, a piece ending at
// 900 closes it; one ending at 500 leaves it in current for done() to pass on as last.
void VariantCallAlgo::Engine::endPiece() {
    if (current.start < current.end) {
        uint32_t itemEnd = UINT32_MAX;
        if (ctx->shard.source) itemEnd = ctx->shard.source->end;
        if (ctx->contig && ctx->contig->length < itemEnd) itemEnd = ctx->contig->length;
        if (ctx->shard.end >= itemEnd)
            flushPending();
        else if (leadingUnset())
            leading.reset(current.start);
    } else if (leadingUnset()) {
        // The piece had neither records nor blocks, so both ends become empty blocks at the
        // shard's end.
        current.reset(ctx->shard.end);
        leading.reset(ctx->shard.end);
    }
}
