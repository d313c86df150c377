// SV detection, the read-pair stage: the seed index, one read-pair window task per 1 Mb window, then the six
// resolution stages and the second-round insertion calls.
#include <algorithm>
#include <cassert>
#include <memory>
#include <unordered_set>

#include "algo/TNsv/BreakendMatch.h"
#include "algo/TNsv/Pairing.h"
#include "algo/TNsv/Resolution.h"
#include "algo/TNsv/SVDetectionRun.h"
#include "algo/TNsv/ThirdStage.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"

// The seed size: min(2 x half, minMatchLen) cut to a multiple of 4, at most 32.
unsigned ClusterSeedSize(unsigned half, unsigned minMatchLen) {
    // With half = 10, a minMatchLen of 30 gives min(20, 30) = 20, and one of 18 is cut to 16.
    return std::min(32u, std::min(2 * half, minMatchLen) / 4 * 4);
}

// Indexes the hits by seed, lets the window chunks collect new candidates, then resolves the
// candidates already in the run before the new ones. The stages share the hit groups and the
// called counts, so their order affects which candidate gets a hit.
void ClusterPairs(SVDetectionRun& r) {
    const TNsv::OncoSVAlgoParam& p = r.param;
    const unsigned S = ClusterSeedSize(10, (unsigned)p.minMatchLen);
    // Above a million strong records a hit needs 5 reads instead of 2 to be seeded, which holds
    // down the size of the index.
    const bool many = r.strongRecords > 1000000;
    const uint32_t minRct = many ? 5 : 2;
    const bool fus = r.enabled(SV_FUS);
    double t0 = r.debug ? getWallTime() : 0;

    // Seeds, in table order; taken records are seeded too.
    std::vector<PointMtStruct*> seeds;
    // Runs parallel to seeds: entry i is the contig index of seeds[i], so both must be filled
    // together.
    std::vector<unsigned> seedContig;
    for (auto& [contig, hits] : r.table) {
        auto ci = r.contigIndex.find(contig);
        if (ci == r.contigIndex.end()) continue;
        uint64_t lastUp[2] = {0, 0};
        for (PointMtStruct& h : hits) {
            const unsigned total = (unsigned)h.clipLen + h.anchorLen;
            // A hit shorter than the seed has no full k-mer, and total - S below would wrap
            // around.
            if (h.readCount < minRct || total < S) continue;
            // Centres the seed on the junction: a clip of 30 bases with S = 20 starts it at base
            // 20. For a clip of S / 2 or less there is no such start above 0, and the first k-mer
            // serves twice.
            h.seedPos = (int16_t)((int)h.clipLen - (int)S / 2);
            h.seedKeys[1] = PackedKmerAt(h.bases, 0, S);
            h.seedKeys[0] = h.seedPos > 0 ? PackedKmerAt(h.bases, (size_t)h.seedPos, S) : h.seedKeys[1];
            h.seedKeys[2] = PackedKmerAt(h.bases, total - S, S);
            // Each side keeps its own mark because the added distances differ: an 'L' hit at 1000
            // gives 1499 and a following 'R' hit at 1100 only 1119. Within one side the assertion
            // demands ascending positions.
            const int dir = h.side == 'L' ? 0 : 1;
            const uint64_t up = (uint64_t)h.pos + (dir == 0 ? 499 : 19);
            assert(up >= lastUp[dir] && "Upbound>=LastUp[Dir]");
            lastUp[dir] = std::max(lastUp[dir], up);
            // Stores the address of the table's own element, so the hit lists must not grow or be
            // reordered while seeds or any candidate made from them is in use.
            seeds.push_back(&h);
            seedContig.push_back((unsigned)ci->second);
        }
    }
    const HitPosIndex seedIndex = BuildHitPosIndex(seeds, seedContig, r.contigs.size());
    if (r.debug) {
        fprintf(stderr, "Set seed 32 takes %.1f\n", getWallTime() - t0);
        r.memoryLine("Before ClusterPairs2: ");
    }

    BndMap newBnds;
    InsMap newIns;
    // The new breakend map holds plain owning pointers, so this guard frees them on every way out:
    // an exception, or a run without fusions, which never reaches the explicit release below. The
    // insertion map holds its records by value and needs no guard.
    struct FreeNew {
        BndMap& m;
        ~FreeNew() { FreeBndIndexMap(m); }
    } freeNew{newBnds};
    std::unordered_set<std::string> filtered;
    uint64_t totalBases = 0, processed = 0;
    for (const Contig* c : r.contigs)
        if (c->length > (uint32_t)c->start) totalBases += c->length - (uint32_t)c->start;
    // The shared state mostly holds addresses, several of them of locals of this method. The
    // chunks that use it are destroyed at the end of the inner block, before those locals.
    ThirdStageShared s;
    s.run = &r.ctx;
    s.reference = r.reference;
    s.evidence = r.mates;
    s.reads = r.reads;
    s.step = 1000;
    s.contigs = &r.contigs;
    s.filteredReads = &filtered;
    // Without fusions no breakend candidates are collected, which fits the skipped breakend stages
    // further down.
    s.collectBnds = fus;
    s.collectIns = true;
    s.groups = &r.groups;
    s.minSVSize = (unsigned)p.MinSVSize;
    s.maxSVSize = r.settings.maxSVSize;
    s.minMatchLen = (unsigned)p.minMatchLen;
    s.contigIds = &r.contigIndex;
    s.bndCandidates = &newBnds;
    s.insCandidates = &newIns;
    s.rpRanges = &r.intervals;
    s.lookBack = r.maxWidth;
    s.hitPosIndex = &seedIndex;
    s.pads[0] = 520;
    s.pads[1] = 620;
    s.minPairSupport = (unsigned)p.minReadPairSupport;
    s.sampleIndex = r.tumorIndex;
    s.svParam = &r.walkParam;
    s.hits = &seeds;
    s.kmerSize = S;
    s.totalBases = totalBases;
    s.processedBases = &processed;

    struct Window {
        unsigned contig;
        uint32_t start;
    };
    std::vector<Window> windows;
    for (size_t i = 0; i < r.contigs.size(); ++i) {
        const Contig* c = r.contigs[i];
        // The counter has 64 bits, so the last step cannot wrap around for a very long contig. A
        // contig of 2500000 bases starting at 0 gets windows at 0, 1000000 and 2000000.
        for (uint64_t w = (uint32_t)c->start; w < c->length; w += 1000000) windows.push_back({(unsigned)i, (uint32_t)w});
    }
    {
        ScopedTimer timer(getTimer("BAMTrav"));
        s.startTime = getWallTime();
        const uint32_t leftPad = std::max<uint32_t>(620, r.maxWidth);
        // Each 1 Mb chunk runs as parts of 250 windows, so that a few chunks still keep every thread busy; the
        // chunks are joined as tasks too and filed in their order.
        std::vector<std::unique_ptr<ThirdStageChunk>> chunks;
        // Pairs of chunk index and part index. The flat list lets the pool spread the parts of all
        // chunks at once instead of going chunk by chunk.
        std::vector<std::pair<size_t, size_t>> parts;
        for (const Window& w : windows) {
            const Contig* c = r.contigs[w.contig];
            chunks.emplace_back(new ThirdStageChunk(s, w.contig, c->name, w.start, w.start + 1000000, leftPad, 490,
                                                    c->length, 250));
            for (size_t k = 0; k < chunks.back()->parts(); ++k) parts.emplace_back(chunks.size() - 1, k);
        }
        // The order of the three passes matters: a chunk is joined after its parts have run, and
        // filing is a plain loop on this thread, so chunks are filed in window order however the
        // tasks were scheduled.
        RunSVTasks(r.pool, parts.size(), [&](size_t k) { chunks[parts[k].first]->runPart(parts[k].second); });
        RunSVTasks(r.pool, chunks.size(), [&](size_t k) { chunks[k]->join(); });
        for (auto& chunk : chunks) chunk->file();
    }
    // Candidates with the same first end from two chunks keep the chunks' order: put each list in a fixed order.
    for (auto& [contig, byPos] : newBnds)
        for (auto& [pos, list] : byPos)
            std::stable_sort(list.begin(), list.end(), [](const BNDIndex* a, const BNDIndex* b) {
                // The order is first position, second contig, second position, second side;
                // records equal in all four stay in chunk order. The comparison follows the
                // pointers, so it has to run before FreeBndIndexMap turns them into nulls.
                if (a->end1->pos != b->end1->pos) return a->end1->pos < b->end1->pos;
                if (a->contig2 != b->contig2) return a->contig2 < b->contig2;
                if (a->pos2 != b->pos2) return a->pos2 < b->pos2;
                return a->end2->side < b->end2->side;
            });
    for (auto& [contig, byKey] : newIns)
        for (auto& [key, list] : byKey)
            std::stable_sort(list.begin(), list.end(), [](const BNDIndex& a, const BNDIndex& b) {
                // Only the two hit positions count here; ties again stay in chunk order.
                if (a.end1->pos != b.end1->pos) return a.end1->pos < b.end1->pos;
                return a.end2->pos < b.end2->pos;
            });

    ResolveParams rp;
    rp.minGap = p.min_isize;
    rp.maxGap = p.max_isize;
    rp.gapMargin = p.isize_margin;
    rp.fullOffsetWeight = 0;
    rp.countThreshold = 30;
    rp.filterThreshold = 30;
    const unsigned minPair = (unsigned)p.minReadPairSupport;
    if (fus) {
        ScopedTimer timer(getTimer("BRNResolve"));
        ResolveBNDs(r.ctx, r.bndCandidates, r.groups, rp, r.qs, r.called, r.out, r.reference, true, r.contigs,
                    r.bndCounter);
    }
    {
        ScopedTimer timer(getTimer("INSResolve"));
        ResolveInsertions(r.ctx, r.insCandidates, r.out, r.groups, r.called, r.qs, 0, 30, 30, r.insCounter, minPair,
                          r.reference, r.contigs);
    }
    if (fus) {
        ScopedTimer timer(getTimer("DCBNDTrav"));
        WriteConnectedBnds(r.ctx, r.bndCandidates, r.called, r.out, 300, r.groups, r.qs, 30, false, r.reference,
                           r.contigs, &r.bndCounter);
        // Released after the last stage here that reads these candidates. The map itself stays in
        // the run, its lists filled with nulls.
        FreeBndIndexMap(r.bndCandidates);
    }
    {
        ScopedTimer timer(getTimer("DCINSTrav"));
        WriteInsCandidates(r.ctx, r.insCandidates, r.called, r.out, 300, r.groups, r.qs, 30, r.insCounter, minPair,
                           r.reference, r.contigs);
    }
    if (fus) {
        ScopedTimer timer(getTimer("BRNResolve2ndRnd"));
        ResolveBNDs2ndRnd(r.ctx, newBnds, r.groups, rp, r.qs, r.called, r.out, r.reference, r.contigs, r.bndCounter);
        // Frees the records before the insertion calls start; the guard meets only nulls later.
        FreeBndIndexMap(newBnds);
    }
    ScopedTimer timer(getTimer("INSResolve2ndRnd"));
    for (auto& [contig, byKey] : newIns)
        for (auto& [key, list] : byKey)
            for (BNDIndex& c : list) {
                // Checked for each candidate in turn, because one handled earlier in this loop may
                // have consumed a group this one needs. The sorted order above thus decides which
                // of two competing candidates is called.
                if (!IsHitActive(*c.end1, r.groups) || !IsHitActive(*c.end2, r.groups)) continue;
                // Both hits are consumed before the score is known, so a low-scoring candidate
                // also blocks later ones that share its groups.
                ConsumeHit(*c.end1, r.groups);
                ConsumeHit(*c.end2, r.groups);
                const double score =
                    InsertionScore(r.qs, *c.end1, *c.end2, c.rpCount1, c.rpCount2, c.rpCount3, c.rpCount4);
                const char* name = r.contigs[c.contig1]->name;
                if (QualOf(score) >= 30) {
                    // Index 0 counts 'L' ends and 1 counts 'R' ends. Both ends are entered at
                    // pos1, the same position that the output line gets.
                    ++r.called[c.end1->side == 'L' ? 0 : 1][name][c.pos1];
                    ++r.called[c.end2->side == 'L' ? 0 : 1][name][c.pos1];
                }
                const char ref = InsertionRefBase(r.reference, name, c.pos1, *c.end1, true);
                // Reads at both ends that do not support the insertion: depths 40 and 38 with 10
                // and 12 supporting reads leave 56. Signed 64-bit arithmetic lets the difference
                // go below zero, where it is cut to 0.
                const int64_t refCount = std::max<int64_t>(
                    0, (int64_t)c.end1->depth + c.end2->depth - c.end1->readCount - c.end2->readCount);
                // The run keeps this counter as an int while the writer gets a pointer to
                // unsigned, so it goes through a local copy and is stored back for the next
                // candidate.
                unsigned counter = (unsigned)r.insCounter;
                WriteInsLine(r.ctx, r.out, name, (int)c.pos1, &counter, ref, score, 30, (int)refCount,
                             (int)(c.end1->readCount + c.end2->readCount));
                r.insCounter = (int)counter;
            }
}
