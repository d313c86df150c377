// TNhaplotyper::Engine: the per-piece lifecycle, the three-pass active-locus scan, the region driver (regions
// popped from the activity profile and cut to the work list), and per region the fetch, the assembly plan, the
// trimming, the candidate events, the pair-HMM chunks, realignment, the read error filter, the area-info row
// and the haplotype BAM records.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/Trimmer.h"
#include "algo/onco/TNhaplotyper.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HaplotyperAssemble.h"
#include "algo/vcall/HaplotyperSite.h"
#include "algo/vcall/PairHMM.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/Contig.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"

using namespace tnhap;

namespace {

// Compares the pointers first, which also makes two nulls equal; a single null is unequal and does
// not reach strcmp.
inline bool sameContig(const char* a, const char* b) { return a == b || (a && b && strcmp(a, b) == 0); }

constexpr uint32_t kEdgeKinds = BLOCK_INS | BLOCK_DEL | BLOCK_SOFTCLIP;

// The window of a read in a pass: [s, e) narrowed to the read and, for a short facing pair, to its fragment.
bool readWindow(const Read* r, Locus s, Locus e, Locus& ws, Locus& we) {
    // Bases beyond the far end of a short fragment are cut off. A reverse read at 100-180 whose
    // mate starts at 120 is narrowed to 120-180; a forward read at 100-200 with isize 60 ends at
    // 160. The size test is signed, so a negative isize passes it whatever its length. The 64-bit
    // sums avoid unsigned wrap. False means that nothing is left to walk.
    ws = std::max(s, r->pos);
    we = std::min(e, r->end);
    const uint16_t fl = r->flag;
    if (r->isize != 0 && r->isize <= 100 && (fl & 0x1) && !(fl & 0x4) && !(fl & 0x8) &&
        ((fl >> 4) & 1) != ((fl >> 5) & 1)) {
        if (fl & 0x10) {
            if ((int64_t)r->mpos + 1 < (int64_t)r->end) ws = std::max(ws, r->mpos);
        } else if ((int64_t)r->mpos + r->isize >= (int64_t)r->pos) {
            const int64_t cut = (int64_t)r->pos + std::llabs((int64_t)r->isize);
            if (cut < (int64_t)we) we = (Locus)std::max<int64_t>(cut, 0);
        }
    }
    return ws < we;
}

// One observation of a pass at reference position p: code 0 reference base, 1 non-reference base, 2 deletion;
// qual the base quality (30 for a deletion), base the read base ('D' for a deletion).
template <class Fn>
void walkRead(const Read* r, Locus ws, Locus we, const char* ref, Locus refStart, Fn&& fn) {
    const char* rb = r->getBases();
    const uint8_t* rq = r->getQuals();
    ReadBlock blk;
    r->initBlocks(blk, ws, we, BLOCK_MATCH | BLOCK_DEL);
    while (r->nextBlock(blk)) {
        if (blk.kind == BLOCK_DEL) {
            // Each deleted reference base is one observation with a fixed quality of 30, because a
            // deletion has no base quality of its own.
            for (Locus p = blk.rstart; p < blk.rend; ++p) fn(p, 2, 30, 'D');
            continue;
        }
        if (blk.kind != BLOCK_MATCH || !rb || !rq || r->len == 0) continue;
        const int len = blk.qend - blk.qstart;
        for (int j = 0; j < len; ++j) {
            const Locus p = blk.rstart + (Locus)j;
            const int qi = blk.qstart + j;
            // A matching base next to an insertion, deletion or soft clip counts as non-reference
            // even when it equals the reference. With 10M2D10M the tenth and eleventh read bases
            // are counted this way, so indel sites gather evidence at their flanks.
            const bool edge = (j == 0 && (blk.prevKind & kEdgeKinds)) || (j == len - 1 && (blk.nextKind & kEdgeKinds));
            // ref must start at refStart and cover the window; the passes hand in spanRef with the
            // start of the span.
            const bool nonRef = edge || rb[qi] != ref[p - refStart];
            fn(p, nonRef ? 1 : 0, (int)rq[qi], rb[qi]);
        }
    }
}

Logger& asmLogger() {
    // A function-local static is built on first use and shared by all engines.
    static Logger log("Onco2Algo");
    return log;
}

}  // namespace

// ---- construction and lifecycle -----------------------------------------------------------------------------

TNhaplotyper::Engine::Engine(const AlgoContext& c, TNhaplotyper& a)
    : VariantCallAlgo::Engine(c, a),
      TNhaplotyper::Param(a.param),
      owner(&a),
      hmm(a.hmm),
      tumorIndex(a.tumorIndex),
      normalIndex(a.normalIndex),
      activity(50, 17.0, 1e-5),
      bamOutputPath(a.bamOutputPath) {
    altScratch.reserve(1024);
    // Each engine copies the caches and the writer because it sets its own contig, ranges and
    // output file on them. The pair-HMM pointer is taken over as it is. The copies belong to the
    // engine and are deleted in its destructor.
    if (a.dbsnpCache) dbsnpCache = new VCFCache(*a.dbsnpCache);
    for (VCFCache* p : a.cosmicCaches) cosmicCaches.push_back(new VCFCache(*p));
    for (VCFCache* p : a.ponCaches) ponCaches.push_back(new VCFCache(*p));
    if (a.bamWriter) bamWriter = new HapBamWriter(*a.bamWriter);
}

TNhaplotyper::Engine::~Engine() {
    delete dbsnpCache;
    for (VCFCache* p : cosmicCaches) delete p;
    for (VCFCache* p : ponCaches) delete p;
    // Still open here just when done() did not get as far as closing it, for instance after an
    // exception.
    if (areaInfoFile) fclose(areaInfoFile);
    if (bamWriter) {
        // A destructor must not let an exception out, so a failed close is swallowed on this path;
        // done() closes the writer itself and lets errors through.
        try {
            if (bamWriter->writer) bamWriter->close();
        } catch (...) {
        }
        delete bamWriter;
    }
}

// Passes that ask for this treat each read which is not from the tumor sample as normal.
bool TNhaplotyper::Engine::isTumor(const Read* r) const { return readSampleNumber(r) == tumorIndex; }

unsigned TNhaplotyper::Engine::debugAt(const char* contig, uint32_t s, uint32_t e) const {
    const DebugSwitch& d = TNhaplotyper::debugSwitch();
    if (d.regions.empty()) return 0;
    return (unsigned)d.levelAt(contig, s, e);
}

void TNhaplotyper::Engine::init() {
    VariantCallAlgo::Engine::init();
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    activity.reset(ctx->shard.source ? ctx->shard.source->start : S);
    // The scan begins at least 100 bases before the piece, or more when activity spreads further,
    // so that loci outside can still influence regions at its edge.
    const Locus pad = (Locus)std::max(100, activity.propagationWidth());
    // Positions are unsigned, so the subtraction is guarded. A piece starting at 60 begins its
    // scan at 0.
    start = S < pad ? 0 : S - pad;
    // Computed in 64 bits and then clipped to the contig, because a piece near the top of the
    // range would overflow a Locus.
    uint64_t wend = (uint64_t)E + pad + 600;
    if (ctx->contig && wend > ctx->contig->length) wend = ctx->contig->length;
    end = (Locus)std::min<uint64_t>(wend, UINT32_MAX);
    // An empty interval means that no region has been worked yet; processRegion tests for this.
    lastRegionStart = lastRegionEnd = S;
    depthWindow.reset(start, resample_read_len);
    if (dbsnpCache) dbsnpCache->setContig(ctx->shard.contig);
    for (VCFCache* p : cosmicCaches) p->setContig(ctx->shard.contig);
    for (VCFCache* p : ponCaches) p->setContig(ctx->shard.contig);
    areaInfoTemp.clear();
    if (!owner->areaInfoPath.empty()) {
        // Output goes to a temporary file whose name is handed on in the result.
        areaInfoTemp = Algo::Engine::tempfile(owner->areaInfoPath, 0);
        areaInfoFile = fopen(areaInfoTemp.c_str(), "w");
        if (!areaInfoFile) throw RuntimeError("Failed to open areainfo file");
    }
    bamTemp.clear();
    if (bamWriter) {
        bamTemp = Algo::Engine::tempfile(bamOutputPath, 0);
        bamWriter->open(bamTemp.c_str());
    }
}

void TNhaplotyper::Engine::exec(Locus a, Locus b) {
    // The scan runs 100 bases behind the requested interval, so successive calls join without gap
    // or overlap. A call for 10000-11000 scans 9900-10900. The first call of the piece adds the
    // stretch from start, and the last adds the rest up to end.
    const Locus d = a < 100 ? 0 : a - 100, e = b < 100 ? 0 : b - 100;
    if (a == ctx->shard.start && start < d) lociCalc(start, d);
    lociCalc(d, e);
    if (b == ctx->shard.end && e < end) lociCalc(e, end);
    processActiveRegions();
}

Algo::Result* TNhaplotyper::Engine::done() {
    Locus itemEnd = ctx->shard.source ? ctx->shard.source->end : ctx->shard.end;
    if (ctx->contig && itemEnd > ctx->contig->length) itemEnd = ctx->contig->length;
    // Flushing up to the end of the whole work item closes the last open region, which is then
    // worked off before the outputs are closed.
    activity.flush(itemEnd);
    processActiveRegions();
    if (areaInfoFile) {
        FILE* f = areaInfoFile;
        // The member is cleared before fclose, so an error thrown here does not make the
        // destructor close the file a second time.
        areaInfoFile = nullptr;
        if (fclose(f) != 0)
            throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", owner->name.c_str(),
                                           areaInfoTemp.c_str(), strerror(errno)));
    }
    if (bamWriter && bamWriter->writer) bamWriter->close();
    // Held by a smart pointer until the end because the base class's done() may throw.
    std::unique_ptr<Result> r(new Result());
    r->areaInfoTemp = areaInfoTemp;
    r->vcf = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::done());
    r->bamTemp = bamTemp;
    return r.release();
}

// ---- active-locus scan --------------------------------------------------------------------------------------

void TNhaplotyper::Engine::lociCalc(Locus s, Locus e) {
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tFetch = getTimer("fetch");
    static TimerStats* tCalc = getTimer("calc");
    static TimerStats* tTracker = getTimer("tracker");
    if (s >= e) return;
    Locus n;
    {
        ScopedTimer t(tRef);
        spanRef.resize(e - s);
        // The reference may deliver fewer bases than requested, for example at the contig end. The
        // span shrinks to what arrived, and all arrays below are sized by n and not by e - s.
        const int got = ctx->reference->fetch(ctx->shard.contig, s, e, spanRef.data());
        if (got < 1) return;
        n = (Locus)got;
        spanRef.resize(n);
        spanStart = s;
        spanEnd = s + n;
    }
    const Locus e2 = spanEnd;
    std::list<Read*> reads;
    {
        ScopedTimer t(tFetch);
        if (ctx->reads) ctx->reads->getReads(s, e2, read_flags_dropped, reads);
    }
    stats.assign(n, LocusStat());
    status.assign(n, 0);
    // The prefix sums have one more entry than there are loci, so that a window ending at the span
    // end can be looked up directly.
    prefix1.assign((size_t)n + 1, 0);
    prefix2.assign((size_t)n + 1, 0);
    cand1.clear();
    cand2.clear();
    spanActivity.assign(n, 0.0);
    spanExtent.assign(n, 0);
    spanDepth.assign(n, 0);
    const unsigned dflags = debugAt(ctx->shard.contig, s, e2);
    // Debug levels are stored one bit to the left, because bit 0 of flags later records that a
    // normal read covers the locus.
    if (dflags & 0xC0)
        for (Locus i = 0; i < n; ++i)
            if (debugAt(ctx->shard.contig, s + i, s + i + 1)) stats[i].flags = (uint32_t)(dflags & 0xFFFF) << 1;
    if (!reads.empty()) {
        ScopedTimer t(tCalc);
        // The passes must run in this order. Each check turns counts into status bits and a
        // candidate list, and the next pass visits just the surviving loci. A status of 0 means
        // that the locus is still a candidate.
        lociCalcSingleRead1(s, e2, reads);
        lociCheckAlleleFrac(s, e2);
        lociCalcSingleRead2(s, e2, reads);
        lociCheckTumorLOD(s, e2);
        if (!ignore_normal_lod_loc()) {
            lociCalcSingleRead3(s, e2, reads);
            lociCheckNormal(s);
        }
        // Loci inside the run's work items may become active.
        auto mark = [&](Locus a, Locus b) {
            // Writes 1.0 for a surviving locus and 0.0 otherwise, limited to the part of [a, b)
            // inside the span. Loci not covered by any marked interval keep 0.0.
            for (Locus p = std::max(a, s); p < std::min(b, e2); ++p) spanActivity[p - s] = status[p - s] == 0 ? 1.0 : 0.0;
        };
        const int k = ctx->shard.group;
        if (ctx->work_list && k >= 0 && (size_t)k < ctx->work_list->size()) {
            const std::vector<RegionSpec>& wl = *ctx->work_list;
            // Goes back from the current item through those that still reach into the span. It
            // stops at the first item on another contig or ending at or before s, which relies on
            // the list being sorted.
            for (int j = k; j >= 0 && sameContig(wl[(size_t)j].contig, ctx->shard.contig) && wl[(size_t)j].end > s; --j)
                mark(wl[(size_t)j].start, wl[(size_t)j].end);
        } else if (ctx->shard.source) {
            mark(ctx->shard.source->start, ctx->shard.source->end);
        } else {
            mark(s, e2);
        }
        for (Locus i = 0; i < n; ++i) spanDepth[i] = stats[i].depth;
        if (dflags & 0x40) {
            for (Locus i = 0; i < n; ++i) {
                const LocusStat& st = stats[i];
                if (!st.flags || (status[i] & 0xB)) continue;
                const unsigned long pos1 = (unsigned long)(s + i) + 1;
                fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n",
                        ctx->shard.contig, pos1, st.tumorRef, st.tumorAlt, st.tumorFraction, st.tumorAltLik,
                        st.tumorNullLik, st.tumorLod);
                if (status[i] & LOCUS_LOW_TUMOR_LOD) continue;
                fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n",
                        ctx->shard.contig, pos1, st.normalRef, st.normalAlt, st.normalHomRefLik, st.normalHetLik,
                        st.normalLod);
                if (status[i] & LOCUS_NORMAL_SUPPORT) continue;
                fprintf(stderr, (st.flags & 1) ? "Locus %s:%lu is active after check normal.\n"
                                               : "Locus %s:%lu is active without normal.\n",
                        ctx->shard.contig, pos1);
            }
        }
    }
    ScopedTimer t(tTracker);
    // Runs for spans without reads too, with zeros, so that the tracker and the depth window
    // receive a continuous series of spans.
    activity.add(s, e2, spanActivity.data(), spanExtent.data());
    depthWindow.setDepth(s, e2, spanDepth.data());
}

void TNhaplotyper::Engine::lociCalcSingleRead1(Locus s, Locus e, const std::list<Read*>& reads) {
    const bool trace = (debugAt(ctx->shard.contig, s, e) & 0x80) != 0;
    for (const Read* r : reads) {
        // First pass: tumor reads with enough mapping quality give the reference and non-reference
        // counts for each locus.
        if (!isTumor(r) || (int)r->mapq < min_map_qual) continue;
        Locus ws, we;
        if (!readWindow(r, s, e, ws, we)) continue;
        walkRead(r, ws, we, spanRef.data(), s, [&](Locus p, int code, int q, char b) {
            LocusStat& st = stats[p - s];
            // Depth is counted before the quality test. A weak base therefore adds to depth but to
            // neither allele count.
            ++st.depth;
            if (q <= min_base_qual) return;
            if (code == 0)
                ++st.tumorRef;
            else
                ++st.tumorAlt;
            if (trace && st.flags)
                fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d %c\n", r->name, (int)r->mapq, b, q, code ? 'N' : 'R');
        });
    }
}

void TNhaplotyper::Engine::lociCheckAlleleFrac(Locus s, Locus e) {
    const Locus n = e - s;
    for (Locus i = 0; i < n; ++i) {
        const char c = spanRef[i];
        LocusStat& st = stats[i];
        // Lowercase bases and N are excluded here. Such a locus gets a status bit and cannot
        // become active.
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') {
            status[i] |= LOCUS_REF_NOT_ACGT;
        } else if (st.tumorRef + st.tumorAlt == 0) {
            status[i] |= LOCUS_NO_BASES;
        } else {
            // The zero-count case was handled before, so the division is defined. With 18
            // reference and 2 other bases the fraction is 0.1, which survives when the minimum is
            // 0.1 or less and is reused as the mixture share in the second pass.
            st.tumorFraction = (double)st.tumorAlt / (double)(st.tumorAlt + st.tumorRef);
            if (st.tumorFraction < (double)min_tumor_allele_frac)
                status[i] |= LOCUS_LOW_ALLELE_FRAC;
            else
                cand1.push_back(s + i);
        }
        prefix1[i + 1] = prefix1[i] + (status[i] == 0 ? 1 : 0);
    }
    // The span end serves as a sentinel. Walked positions are all below it, so the cursor loops of
    // the next pass stop without a bounds check.
    cand1.push_back(e);
}

void TNhaplotyper::Engine::lociCalcSingleRead2(Locus s, Locus e, const std::list<Read*>& reads) {
    // One table row serves all bases; the quality of a base just decides whether it takes part.
    // The L values are added as logs, while the P values are probabilities that are mixed before
    // the log is taken.
    const double* row = qualModelTable[30];
    const double L1 = row[0], L3 = row[2], P4 = row[3], P5 = row[4], P6 = row[5];
    const bool trace = debugAt(ctx->shard.contig, s, e) & 0x80;
    for (const Read* r : reads) {
        if (!isTumor(r) || (int)r->mapq < min_map_qual) continue;
        Locus ws, we;
        if (!readWindow(r, s, e, ws, we)) continue;
        // Equal prefix sums mean that the read's window holds no surviving locus, so the read is
        // skipped without being walked.
        if (prefix1[we - s] == prefix1[ws - s]) continue;
        // The walk delivers rising positions, so the cursor only moves forward and both sequences
        // are merged in one pass.
        auto cursor = std::lower_bound(cand1.begin(), cand1.end(), ws);
        walkRead(r, ws, we, spanRef.data(), s, [&](Locus p, int code, int q, char b) {
            while (*cursor < p) ++cursor;
            if (*cursor != p) return;
            if (q <= min_base_qual) return;
            LocusStat& st = stats[p - s];
            const double f = st.tumorFraction;
            // Compares a mixture with the observed fraction f against pure reference. Both sums
            // must grow for every accepted base, because their difference becomes the tumor LOD.
            if (code == 0) {
                st.tumorAltLik += std::log10((1 - f) * P4 + f * P6);
                st.tumorNullLik += L1;
            } else {
                st.tumorAltLik += std::log10((1 - f) * P5 + f * P4);
                st.tumorNullLik += L3;
                if (trace && st.flags) fprintf(stderr, "lociCalcSingleRead2 %s %d %c %d N\n", r->name, (int)r->mapq, b, q);
            }
        });
    }
}

void TNhaplotyper::Engine::lociCheckTumorLOD(Locus s, Locus e) {
    // The loop leaves out the sentinel in the last slot. A locus has to exceed the limit strictly;
    // the negated test also rejects NaN.
    for (size_t c = 0; c + 1 < cand1.size(); ++c) {
        const Locus i = cand1[c] - s;
        if (status[i] != 0) continue;
        LocusStat& st = stats[i];
        st.tumorLod = st.tumorAltLik - st.tumorNullLik;
        if (!(st.tumorLod > (double)min_init_tumor_lod))
            status[i] = LOCUS_LOW_TUMOR_LOD;
        else
            cand2.push_back(cand1[c]);
    }
    // The third pass gets the same kind of sentinel and prefix sums, now built over the loci that
    // passed the tumor LOD.
    cand2.push_back(e);
    const Locus n = e - s;
    for (Locus i = 0; i < n; ++i) prefix2[i + 1] = prefix2[i] + (status[i] == 0 ? 1 : 0);
}

void TNhaplotyper::Engine::lociCalcSingleRead3(Locus s, Locus e, const std::list<Read*>& reads) {
    const double* row = qualModelTable[30];
    const double L1 = row[0], L2 = row[1], L3 = row[2], L7 = row[6];
    const bool trace = debugAt(ctx->shard.contig, s, e) & 0x80;
    for (const Read* r : reads) {
        // Third pass: takes the reads that are not from the tumor and applies no mapping quality
        // limit to them.
        if (isTumor(r)) continue;
        Locus ws, we;
        if (!readWindow(r, s, e, ws, we)) continue;
        if (prefix2[we - s] == prefix2[ws - s]) continue;
        auto cursor = std::lower_bound(cand2.begin(), cand2.end(), ws);
        walkRead(r, ws, we, spanRef.data(), s, [&](Locus p, int code, int q, char b) {
            while (*cursor < p) ++cursor;
            if (*cursor != p) return;
            LocusStat& st = stats[p - s];
            // Set before the quality test, so even a weak base records that the normal covers the
            // locus. lociCheckNormal depends on this bit.
            st.flags |= 1;
            ++st.depth;
            if (q <= min_base_qual) return;
            // Each base adds to both hypotheses, homozygous reference and heterozygous, with fixed
            // log values. No fraction is estimated for the normal.
            if (code == 0) {
                st.normalHetLik += L2;
                st.normalHomRefLik += L1;
                ++st.normalRef;
            } else {
                st.normalHetLik += L7;
                st.normalHomRefLik += L3;
                ++st.normalAlt;
                if (trace && (st.flags >> 1)) fprintf(stderr, "lociCalcSingleRead3 %s %d %c %d N\n", r->name, (int)r->mapq, b, q);
            }
        });
    }
}

void TNhaplotyper::Engine::lociCheckNormal(Locus s) {
    const bool haveNormal = !owner->normalSample.empty();
    for (size_t c = 0; c + 1 < cand2.size(); ++c) {
        const Locus i = cand2[c] - s;
        if (status[i] != 0) continue;
        LocusStat& st = stats[i];
        st.normalLod = st.normalHomRefLik - st.normalHetLik;
        // A locus is dropped when the normal looks heterozygous or shows too many non-reference
        // bases. Without a normal sample, or where no normal read covers the locus, it stays
        // active on the tumor evidence.
        if (haveNormal && (st.flags & 1) &&
            (st.normalLod <= min_normalLOD_active || st.normalAlt >= max_normalAlt_active))
            status[i] |= LOCUS_NORMAL_SUPPORT;
    }
}

void TNhaplotyper::Engine::processActiveRegions() {
    static TimerStats* tRegion = getTimer("region");
    ScopedTimer scope(tRegion);
    uint32_t rs = 0, re = 0;
    bool popped = false;
    std::vector<Interval> pieces;
    while (activity.popRegion(rs, re, 50, 300)) {
        popped = true;
        pieces.clear();
        auto cut = [&](Locus a, Locus b) {
            // Cuts into steps of at most 300 bases: 1000-1700 gives 1000-1300, 1300-1600 and
            // 1600-1700. An empty or reversed interval gives nothing, so the caller can pass
            // intersections without checking them. The 64-bit sum avoids overflow near the top of
            // the range.
            for (Locus l = a; l < b;) {
                const Locus h = (Locus)std::min<uint64_t>((uint64_t)l + 300, b);
                pieces.push_back(Interval{ctx->shard.contig, l, h});
                l = h;
            }
        };
        const int k = ctx->shard.group;
        if (ctx->work_list && k >= 0 && (size_t)k < ctx->work_list->size()) {
            const std::vector<RegionSpec>& wl = *ctx->work_list;
            // Steps back to the first earlier item that still reaches past rs, then cuts the
            // region to each item up to the current one. The pieces thus come out in rising order,
            // which the region bookkeeping needs.
            int j = k;
            while (j - 1 >= 0 && sameContig(wl[(size_t)j - 1].contig, ctx->shard.contig) && wl[(size_t)j - 1].end > rs) --j;
            for (int i = j; i <= k; ++i)
                if (sameContig(wl[(size_t)i].contig, ctx->shard.contig))
                    cut(std::max(rs, wl[(size_t)i].start), std::min(re, wl[(size_t)i].end));
        } else {
            cut(rs, re);
        }
        for (const Interval& p : pieces) processRegion(p);
    }
    if (popped) {
        // Moves start up to 100 bases before the last region end. The guards keep it from wrapping
        // below 0 and from moving backwards.
        const Locus w = re < 100 ? 0 : re - 100;
        if (w > start) start = w;
    }
}

// ---- regions ------------------------------------------------------------------------------------------------

bool TNhaplotyper::Engine::fetchRegion(const Interval& region, std::list<Read*>& reads) {
    static TimerStats* tRef = getTimer("fetch_ref");
    static TimerStats* tRegion = getTimer("fetch_region");
    {
        ScopedTimer t(tRef);
        // Returns false for an empty interval or when no reference arrives. On success refStart
        // and refEnd describe the bases really delivered, and the reads are fetched for that
        // range.
        if (region.end <= region.start) return false;
        refBases.resize(region.end - region.start);
        const int got = ctx->reference->fetch(ctx->shard.contig, region.start, region.end, refBases.data());
        if (got < 1) return false;
        refBases.resize((size_t)got);
        refStart = region.start;
        refEnd = region.start + (Locus)got;
    }
    ScopedTimer t(tRegion);
    if (ctx->reads) ctx->reads->getReads(refStart, refEnd, read_flags_dropped, reads);
    return true;
}

void TNhaplotyper::Engine::processRegion(const Interval& r) {
    static TimerStats* tClip = getTimer("clip_region");
    static TimerStats* tAssemble = getTimer("assemble_region");
    static TimerStats* tTrim = getTimer("trim_region");
    static TimerStats* tCalc = getTimer("calc_region");
    const Locus S = ctx->shard.start, E = ctx->shard.end;
    // Regions that end before the piece are left to its neighbour.
    if (r.end <= S) return;
    // Past the piece end, a region is worked just when it touches the previous one and that one
    // began inside. With E = 5000, after 4800-5000 the region 5000-5200 is still taken, but
    // 5200-5400 is not, because the last start is then 5000. The final comparison rejects the
    // empty interval set by init().
    if (r.start >= E && !(lastRegionEnd >= r.start && lastRegionStart < E && lastRegionStart < lastRegionEnd)) return;
    lastRegionStart = r.start;
    lastRegionEnd = r.end;
    const Locus contigEnd = ctx->contig ? ctx->contig->length : UINT32_MAX;
    // The assembly gets 100 extra bases on each side, clamped at both contig ends; the end is then
    // corrected to what was fetched.
    Interval P{r.contig, r.start < 100 ? 0 : r.start - 100, (Locus)std::min<uint64_t>((uint64_t)r.end + 100, contigEnd)};
    std::list<Read*> reads;
    if (!fetchRegion(P, reads)) return;
    P.end = refEnd;
    std::vector<ReadClip> clips;
    {
        ScopedTimer t(tClip);
        std::vector<ReadClip> all;
        makeReadClips(P.start, P.end, (uint8_t)min_base_qual, reads, all, soft_clip_flags);
        for (const ReadClip& c : all)
            if ((int)c.read->mapq >= min_map_qual) clips.push_back(c);
    }
    DebugSwitch& dbgSwitch = TNhaplotyper::debugSwitch();
    const unsigned level = debugAt(P.contig, P.start, P.end);
    // Taken just when debugging and held until the function returns, so that the output of one
    // region is not mixed with that of another thread.
    std::unique_lock<std::mutex> lock;
    if (level >= 1) {
        lock = std::unique_lock<std::mutex>(dbgSwitch.mutex);
        fprintf(stderr, "@%s:%u-%u ", r.contig, r.start + 1, r.end);
        fprintf(stderr, "%s:%u-%u\n", P.contig, P.start + 1, P.end);
        if (level & 2) {
            fprintf(stderr, "org reads\n");
            tnhap2::dumpReads(stderr, reads, normalIndex);
        }
    }
    // The lowest window depth in the region steers the choice of assembly plan. It must be read
    // before the window is advanced past the region.
    const int depth = depthWindow.minWindowDepth(r.start, r.end);
    depthWindow.advance(r.end);

    // The region's reference stays put while the region is worked (refBases is refilled per region).
    std::vector<char> regionRef(refBases);
    Haplotype ref;
    // The haplotype borrows its bases from regionRef and does not own them, so that vector has to
    // outlive ref and the work done with it.
    ref.bases = regionRef.data();
    ref.length = regionRef.size();
    ref.loc.start = (int32_t)P.start;
    ref.loc.end = (int32_t)P.end;
    ref.loc.contigName = ctx->shard.contig;
    ref.isRef = true;
    ref.ownsBases = false;
    ref.score = 0;
    ref.cigar.append((uint32_t)(P.end - P.start), Cigar::M);
    VarMap events;
    AssemblyResultSet set;
    {
        ScopedTimer t(tAssemble);
        assembleRegion(P, ref, clips, set, depth, (int)level);
    }
    std::vector<Haplotype*> trimmed;
    // C is the span in which events are called, and Q the wider one for clipping reads and loading
    // the variant caches. Both default to the region until the trimmer replaces them.
    Interval C = r, Q = r;
    if (set.refHaplotype) {
        ScopedTimer t(tTrim);
        Trimmer trimmer;
        trimmer.indelPadding = 150;
        trimmer.snpPadding = 20;
        trimmer.maxExtension = 25;
        GenomeLoc a, tr, ex;
        a.start = (int32_t)r.start;
        a.end = (int32_t)r.end;
        a.contigName = r.contig;
        tr = ex = a;
        const bool trimDebug = (debugAt(r.contig, r.start, r.end) & 0x20) != 0;
        trimmer.trim(a, 100, *set.refHaplotype, set.haplotypes, std::vector<Event>(), tr, ex, trimmed,
                     trimDebug ? stderr : nullptr);
        C = Interval{r.contig, (Locus)tr.start, (Locus)tr.end};
        Q = Interval{r.contig, (Locus)ex.start, (Locus)ex.end};
    }
    // The trimmed haplotypes are raw pointers owned by this function. The guard frees them on
    // every way out, including exceptions thrown while calling.
    struct Owned {
        std::vector<Haplotype*>& v;
        ~Owned() {
            for (Haplotype* h : v) delete h;
        }
    } owned{trimmed};
    // Without trimmed haplotypes there is nothing to score reads against, so the region ends
    // without calls.
    if (trimmed.empty()) return;
    if (level >= 1) fprintf(stderr, "#%s:%u-%u\n", r.contig, C.start + 1, C.end);
    std::vector<const Haplotype*> haps(trimmed.begin(), trimmed.end());
    ScopedTimer t(tCalc);
    // Calling reads refBases by offset from refStart, so the three members are set together to the
    // padded region.
    refBases = regionRef;
    refStart = P.start;
    refEnd = P.start + (Locus)regionRef.size();
    calcRegion(r, C, Q, ref, haps, reads, events);
}

void TNhaplotyper::Engine::assembleRegion(const Interval& padded, const Haplotype& ref,
                                          const std::vector<ReadClip>& clips, AssemblyResultSet& set, int depth,
                                          int dbg) {
    const bool debugOn = (dbg & 4) != 0;
    FILE* trace = debugOn ? stderr : nullptr;
    Logger& log = asmLogger();
    // Bit 8 of the mode just selects which k-mer assembler runs, so it is removed before the plan
    // is looked up.
    const int plan = assemble_mode & ~8;
    const tnhap2::AssemblyPlan a = tnhap2::assemblyPlan(plan, assemble_mode, depth, resample_depth);
    const bool local = a.kmer, feature = a.feature, featureWhenSingle = a.featureWhenSingle;
    if (trace) {
        fprintf(trace, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        fprintf(trace, "refHaplotype : ");
        ref.printEvents(trace, ref, true);
        fputc('\n', trace);
        log.debug("%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig, (int)padded.start,
                  (int)padded.end, (unsigned long)clips.size(), feature ? 't' : 'f', local ? 't' : 'f');
    }
    if (local) {
        // The smallest k-mer size is used for the read sequence list. kmer_sizes must not be
        // empty, because the iterator is dereferenced unchecked.
        const int k0 = *std::min_element(kmer_sizes.begin(), kmer_sizes.end());
        if (assemble_mode & 8) {
            MultiKmerAssembler mk;
            mk.debugFlags = dbg & 4;
            mk.minBaseQuality = asm_min_base_qual;
            // A prune factor of 0 asks for the default. Here it becomes 2; in the other branch it
            // switches on adaptive pruning.
            mk.pruneFactor = prune_factor == 0 ? 2 : prune_factor;
            mk.maxPruneFactor = 15;
            mk.anchorPad = 0;
            mk.minKmerSize = k0;
            mk.maxIndelLen = 100;
            mk.maxHapCnt = 128;
            mk.maxNonPathVertexNum = 500;
            mk.dp = 10;
            mk.maskMismatches = false;
            mk.cigarFlag = false;
            mk.cigarParam = 0;
            mk.iterativeCigar = true;
            mk.fixupFlag = false;
            mk.estimateMode = 0;
            mk.maxInitHapCnt = -1;
            mk.maxKmerSize = -1;
            // The list is owned here and has to live until runLocalAssembly returns, since it is
            // passed by reference.
            std::unique_ptr<GRAPH::ReadSequenceList> list(
                mk.getReadSequenceList(clips, ref, std::vector<const Haplotype*>(), trace, k0));
            mk.runLocalAssembly(*list, ref, set);
        } else {
            HCLocalAssembler hc;
            hc.debugFlags = dbg & 4;
            hc.minBaseQuality = asm_min_base_qual;
            hc.pruneFactor = prune_factor;
            hc.kmerSizes = &kmer_sizes;
            hc.anchorPad = 0;
            hc.adaptivePrune = prune_factor == 0;
            std::unique_ptr<GRAPH::ReadSequenceList> list(
                hc.getReadSequenceList(clips, ref, std::vector<const Haplotype*>(), trace, k0));
            hc.runLocalAssembly(*list, ref, set);
        }
        if (trace)
            log.debug("after hc assembler, got %d haplotypes on %s:%d-%d", (int)set.haplotypes.size(), padded.contig,
                      (int)padded.start, (int)padded.end);
    }
    // The feature graph assembler also works as a fallback when the k-mer assembler gave at most
    // one haplotype. It adds to the same set, so results from the first assembler are kept.
    if (feature || (featureWhenSingle && set.haplotypes.size() <= 1)) {
        static TimerStats* timer = getTimer("fg_assemble");
        ScopedTimer t(timer);
        FeatureGraphAssembler assembler(&fg);
        assembler.debugFlags = dbg & 4;
        assembler.assemble(&ref, clips, &set);
        if (trace)
            log.debug("after fg assembler, got %d haplotypes on %s:%d-%d", (int)set.haplotypes.size(), padded.contig,
                      (int)padded.start, (int)padded.end);
    }
    if (trace) hapasm::traceAssembledHaplotypes(trace, ref, set);
}

void TNhaplotyper::Engine::prefilterClips(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                          std::vector<int>& st, std::vector<double>& lik) {
    const size_t m = alleles.size();
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const Read* r = c.read;
        // Every read needs a minimum clipped length. Reads outside the normal sample also need
        // enough mapping quality and no mate mapped to another contig; a normal read is kept
        // because it is evidence against a call.
        bool pass = c.eoff - c.soff >= min_clip_len;
        if (pass && readSampleNumber(r) != normalIndex) {
            const bool mateElsewhere = (r->flag & 0x1) && !(r->flag & 0x8) && r->mtid >= 0 && r->mtid != r->tid;
            pass = (int)r->mapq >= min_map_qual && !mateElsewhere;
        }
        if (pass)
            st[i] |= CLIP_PASS_BASE_FILTER;
        else
            lik[i * m] = HaplotyperSite::excludedMarker();
    }
}

void TNhaplotyper::Engine::pairhmm(const Interval& C, const std::vector<Allele>& alleles,
                                   const std::vector<ReadClip>& clips, unsigned dbg, std::vector<int>& st,
                                   std::vector<double>& lik) {
    static TimerStats* timer = getTimer("pairhmm");
    const size_t n = clips.size(), m = alleles.size();
    st.resize(n, 0);
    // Row-major table with one row per read and one column per haplotype, filled with zeros before
    // the filter writes its markers.
    lik.assign(n * m, 0.0);
    prefilterClips(alleles, clips, st, lik);
    // Confirms that the marker and the filter bit exclude each other, since later steps rely on
    // either one.
    for (size_t i = 0; i < n; ++i)
        if (std::isnan(lik[i * m]) && (st[i] & CLIP_PASS_BASE_FILTER))
            throw RuntimeError("!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
    if (dbg & 8) fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", C.contig, C.start + 1, C.end, (unsigned long)n, (unsigned long)m);
    HaplotyperSite::RowRanges ranges;
    HaplotyperSite::likelihoodRanges(n, m, phmm_chunk_size, ranges);
    if ((dbg & 8) && ranges.size() > 1)
        fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", C.contig, C.start, C.end, (unsigned long)n,
                (unsigned long)m, (unsigned long)ranges.size());
    const PairHMM* h = hmm;
    const int32_t hmmDebug = (dbg & 8) ? -1 : 0;
    // Chunks may be shared out through coop. Each handles its own range of rows in lik, and the
    // lambda refers to local objects, so all chunks must be finished when runRanges returns.
    HaplotyperSite::runRanges(ctx->coop, ranges, [&](uint32_t first, uint32_t last) {
        ScopedTimer scope(timer);
        calcLikelihoodChunk(h, clips, alleles, lik.data(), first, last, hmmDebug);
    });
}

// Assigns each well-fitting read to one haplotype and summarises how the reads spread over them.
// The flags tumor and normal choose the samples. info is reset first and gets valid = true just on
// success, so callers can test that field instead of the return value.
bool tnhap::calcAreaInfo(size_t nAlleles, const std::vector<int>& hapOrder, const std::vector<double>& lik,
                         const std::vector<ReadClip>& clips, const std::vector<int>& st, int tumorIndex, bool tumor,
                         bool normal, AreaInfo& info, FILE* print) {
    std::vector<int> counts(nAlleles, 0);
    int fitted = 0;
    info = AreaInfo();
    for (size_t i = 0; i < clips.size(); ++i) {
        const bool isT = readSampleNumber(clips[i].read) == tumorIndex;
        if (!(isT ? tumor : normal)) continue;
        const double* row = lik.data() + i * nAlleles;
        if (std::isnan(row[0])) continue;
        ++info.tot_read_cnt;
        // Reads that failed the error filter count in the total but not for a haplotype; they
        // become the poor reads below.
        if (!(st[i] & CLIP_PASS_ERROR_FILTER)) continue;
        int ih = -1;
        // Haplotypes are tried in the given order and a later one must win by more than 1e-6.
        // calcRegion passes them by falling score, so a tie goes to the better-scored haplotype.
        for (int h : hapOrder)
            if (ih < 0 || row[h] - 1e-6 > row[ih]) ih = h;
        if (!(ih >= 0)) throw RuntimeError("ih >=0");
        ++counts[(size_t)ih];
        ++fitted;
    }
    // Without scored reads the shares below would divide by zero.
    if (info.tot_read_cnt == 0) return false;
    const int N = info.tot_read_cnt;
    info.poor_read_cnt = N - fitted;
    info.hap_cnt = (int)nAlleles;
    double entropy = 0;
    for (int c : counts)
        if (c > 0) entropy -= ((double)c / N) * std::log((double)c / N);
    // Each poor read counts as a class of its own with share 1/N, so noise raises the entropy.
    // With N = 10, haplotype counts 6 and 2 and two poor reads, the sum is 0.307 + 0.322 + 0.461 =
    // 1.089.
    entropy -= info.poor_read_cnt * (1.0 / N) * std::log(1.0 / N);
    info.entropy = entropy;
    // With three or more haplotypes, the two largest counts are the reads that two alleles can
    // explain. With fewer, all fitted reads qualify.
    if (nAlleles >= 3) {
        std::vector<int> sorted(counts);
        std::sort(sorted.begin(), sorted.end(), std::greater<int>());
        info.diploid_read_cnt = sorted[0] + sorted[1];
    } else {
        info.diploid_read_cnt = N - info.poor_read_cnt;
    }
    if (print) {
        fprintf(print, "In calcEntropy, totReadCnt = %d, badReadCnt = %d, readCnt for alleles are : ", N,
                info.poor_read_cnt);
        for (int c : counts) fprintf(print, "%d ", c);
        fprintf(print, ", Entropy = %f , Base entropy for diploidy is %f\n", info.entropy, 0.6931471805599453);
    }
    info.valid = true;
    return true;
}

void TNhaplotyper::Engine::calcRegion(const Interval& r, const Interval& C, const Interval& Q, const Haplotype& ref,
                                      const std::vector<const Haplotype*>& haps, const std::list<Read*>& reads,
                                      VarMap& events) {
    static TimerStats* tBuild = getTimer("build_variants");
    static TimerStats* tClip = getTimer("clip_region");
    static TimerStats* tRealign = getTimer("realign");
    static TimerStats* tCall = getTimer("call_region");
    // The caches are loaded for the extended span before genotyping, which then queries them
    // position by position.
    if (dbsnpCache) dbsnpCache->load(Q.start, Q.end);
    for (VCFCache* c : cosmicCaches) c->load(Q.start, Q.end);
    for (VCFCache* c : ponCaches) c->load(Q.start, Q.end);

    // Candidate events: one record per event start of each haplotype.
    std::vector<Allele> alleles;
    {
        ScopedTimer t(tBuild);
        std::vector<Event> evs;
        for (size_t h = 0; h < haps.size(); ++h) {
            const Haplotype& hap = *haps[h];
            evs.clear();
            hap.getEvents(ref, evs, 1);
            // Reset for each haplotype, so that events are merged just within one haplotype and
            // not with those of the one before.
            int prevPos = -1;
            VarMapEntry* prev = nullptr;
            for (const Event& e : evs) {
                if (e.type == Event::CLIPPED_END) continue;
                const char* rb = ref.bases + (e.loc.start - ref.loc.start);
                const int rlen = e.loc.end - e.loc.start;
                const char* ab = hap.bases + e.offset;
                // Events with bases outside the uppercase nucleotides are skipped; the haplotype
                // then counts as reference at that position.
                if (!HaplotyperSite::upperNucleotides(rb, rlen) || !HaplotyperSite::upperNucleotides(ab, e.length)) continue;
                // A second event of the same haplotype at the same start widens the first one. REF
                // 1 with ALT 1 followed by REF 1 with ALT 3 becomes REF 1 with ALT 3. The
                // haplotype thus has one allele per position, and the flags of the first event
                // remain.
                if (prev && prevPos == e.loc.start) {
                    prev->ref.length = std::max(prev->ref.length, rlen);
                    prev->alt.length = std::max(prev->alt.length, e.length);
                    continue;
                }
                std::vector<VarMapEntry>& at = events[(uint32_t)e.loc.start];
                // The high bit marks everything except substitutions. computeAlleleLikelihoods
                // reads it as a sign to take the first ALT base from the reference.
                at.push_back(VarMapEntry{(int)h, Allele(rb, rlen, 0),
                                         Allele(ab, e.length, e.type != Event::SUBSTITUTION ? 0x80000000u : 0u)});
                prev = &at.back();
                prevPos = e.loc.start;
            }
            // Added for each haplotype, with or without events, so that the index in alleles
            // equals the one in haps and the column in lik.
            alleles.emplace_back(hap.bases, (int)hap.length, hap.isRef ? 1u : 0u);
        }
    }
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    {
        ScopedTimer t(tClip);
        if (!clip_by_minbq) {
            makeReadClipsWithMates(Q.start, Q.end, reads, clips, mates);
        } else {
            makeReadClips(Q.start, Q.end, (uint8_t)min_base_qual, reads, clips, 2);
            // Sorting has to come before pairing, because mates stores positions in this vector.
            std::sort(clips.begin(), clips.end(), compareReadEntries);
            mates.assign(clips.size(), -1);
            std::map<std::string, int> firstOf;
            for (size_t i = 0; i < clips.size(); ++i) {
                auto [it, fresh] = firstOf.emplace(clips[i].read->name, (int)i);
                // Pairs the first two clips of the same name in both directions. A third clip of
                // that name keeps -1 and is treated as unpaired.
                if (!fresh && mates[(size_t)it->second] < 0) {
                    mates[i] = it->second;
                    mates[(size_t)it->second] = (int)i;
                }
            }
        }
    }
    const unsigned dbg = debugAt(C.contig, C.start, C.end);
    std::vector<int> st;
    std::vector<double> lik;
    pairhmm(C, alleles, clips, dbg, st, lik);
    const size_t n = clips.size(), m = alleles.size();

    // Realignment works on a copy with the same indices. Comparing both vectors shows which reads
    // were replaced; the guard frees those replacements on every exit, after genotyping has used
    // them.
    std::vector<ReadClip> realigned(clips);
    struct Cleanup {
        std::vector<ReadClip>& realigned;
        const std::vector<ReadClip>& original;
        ~Cleanup() {
            for (size_t j = 0; j < realigned.size(); ++j)
                if (realigned[j].read != original[j].read) delete realigned[j].read;
        }
    } cleanup{realigned, clips};
    {
        ScopedTimer t(tRealign);
        // Each read is realigned to its best haplotype. A later haplotype must lead by more than
        // 1e-4, so near ties go to the lower index. The likelihoods are those computed before
        // realignment.
        HaplotyperSite::realignReadChunk(haps, lik, ref, realigned, 0, (uint32_t)n, (int)(dbg & 0x10),
                                         [](const double* row, size_t k) {
                                             size_t best = 0;
                                             for (size_t h = 1; h < k; ++h)
                                                 if (row[h] - 1e-4 > row[best]) best = h;
                                             return best;
                                         });
    }
    for (size_t i = 0; i < n; ++i) {
        const double* row = lik.data() + i * m;
        if (std::isnan(row[0])) continue;
        // Allows about one error per 50 bases, rounded up and capped, at 4 log10 units each. A
        // clip of 150 bases allows 3 errors, so one haplotype must score at least -12, provided
        // the cap is not lower. Reads below that on every haplotype do not vote.
        const double t = std::min(std::ceil(0.02 * (clips[i].eoff - clips[i].soff)), max_error_per_read);
        for (size_t a = 0; a < m; ++a)
            if (row[a] >= -4 * t) {
                st[i] |= CLIP_PASS_ERROR_FILTER;
                break;
            }
    }
    std::vector<int> hapOrder(m);
    std::iota(hapOrder.begin(), hapOrder.end(), 0);
    // A stable sort keeps the input order for equal scores, which makes the assignment of tied
    // reads repeatable.
    std::stable_sort(hapOrder.begin(), hapOrder.end(),
                     [&](int a, int b) { return haps[(size_t)a]->score > haps[(size_t)b]->score; });
    AreaInfo infos[3];
    if (areaInfoFile) calcAreaInfo(m, hapOrder, lik, clips, st, tumorIndex, true, true, infos[0], nullptr);
    // Haplotype BAM: a region's records come from the piece that holds its start.
    if (bamWriter && n > 0 && r.start >= ctx->shard.start && r.start < ctx->shard.end) {
        // Records can begin up to 100 bases before the region, so just those further back are
        // released. The maximum prevents unsigned wrap near the contig start.
        bamWriter->flushBefore((int)(std::max<Locus>(r.start, 100) - 100));
        const uint32_t A = (uint32_t)ref.loc.start, B = (uint32_t)ref.loc.end;
        // The first read serves as a template for the haplotype records, which is why the block
        // requires at least one clip.
        const Read& templ = *realigned[0].read;
        for (size_t h = 0; h < haps.size(); ++h) bamWriter->push(HapBamWriter::haplotypeRecord(*haps[h], templ, A, B, h));
        for (size_t j = 0; j < n; ++j) {
            const double* row = lik.data() + j * m;
            if (realigned[j].read != clips[j].read) {
                // The cast holds because a read that differs from the original was put there by
                // the realignment. An unchanged read is wrapped in a temporary of the same type
                // for writing.
                bamWriter->push(HapBamWriter::readRecord(*static_cast<const RealignedRead*>(realigned[j].read), A, B, j,
                                                         row, (int)m));
            } else {
                RealignedRead own(realigned[j], false);
                bamWriter->push(HapBamWriter::readRecord(own, A, B, j, row, (int)m));
            }
        }
    }
    if (dbg & 0x10) {
        for (const Haplotype* h : haps) {
            fprintf(stderr, "%s\t%d\t%lu\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, (unsigned long)h->length);
            // A packed CIGAR operation holds the length above the low four bits and the operation
            // code in them: 1602 is 100 and 2, printed as 100D.
            for (uint32_t op : h->cigar) fprintf(stderr, "%u%c", op >> 4, "MIDNSHP=XB"[op & 15]);
            fputc('\t', stderr);
            fwrite(h->bases, 1, h->length, stderr);
            fputc('\n', stderr);
        }
        for (int pass = 0; pass < 2; ++pass)
            for (size_t j = 0; j < n; ++j) {
                if (!(st[j] & CLIP_PASS_ERROR_FILTER) || isTumor(clips[j].read) != (pass == 0)) continue;
                const ReadClip& c = realigned[j];
                fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", (int)j, c.read->name, c.sloc + 1, c.eoff - c.soff,
                        c.read->cigarString().c_str(), readSampleNumber(c.read) == normalIndex ? 'N' : 'T');
                for (size_t a = 0; a < m; ++a) fprintf(stderr, "\t%f", lik[j * m + a]);
                fputc('\n', stderr);
            }
    }
    int phaseSpan = 0;
    {
        ScopedTimer t(tCall);
        // Calls events inside C using the realigned reads, while lik, st and mates still fit by
        // index. The phased span comes back through phaseSpan and is needed for the row written
        // next.
        genotypeRegion(C, ref, reads, realigned, alleles, infos[1], infos[2], dbg, mates, lik, events, st, phaseSpan);
    }
    // Like the haplotype BAM, a region's row comes from the piece that holds its start.
    if (areaInfoFile && infos[0].valid && r.start >= ctx->shard.start && r.start < ctx->shard.end) {
        AreaInfo& a = infos[0];
        a.phase_span = phaseSpan;
        // A valid entry has at least one read, so both ratios are defined. The start is written
        // 1-based and the end unchanged, which turns the half-open span into a closed one.
        if (fprintf(areaInfoFile, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", C.contig, (int)C.start + 1, (int)C.end,
                    a.tot_read_cnt, a.diploid_read_cnt, a.poor_read_cnt, (double)a.diploid_read_cnt / a.tot_read_cnt,
                    (double)a.poor_read_cnt / a.tot_read_cnt, a.entropy, a.hap_cnt, a.phase_span) < 0)
            throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", owner->name.c_str(),
                                           areaInfoTemp.c_str(), strerror(errno)));
    }
}
