// Third SV stage.
#include "algo/TNsv/ThirdStage.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <unordered_map>

#include "algo/TNsv/BreakendMatch.h"
#include "algo/TNsv/HitGroups.h"
#include "algo/TNsv/Pairing.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"

// Gathers read-pair support for clip hits in one chunk of a contig and turns it into breakend and
// insertion candidates. The position index leads from a read to the hits near it; a chunk is cut
// into windows, and the windows into parts. For each part runPart() fills private maps keyed by
// hit index, join() merges them into the first part, and file() moves the outcome to the shared
// candidate maps under locks. All parts must have run before join(), and join() must come before
// file().
HitPosIndex BuildHitPosIndex(const std::vector<PointMtStruct*>& hits, const std::vector<unsigned>& hitContig,
                             size_t contigCount) {
    HitPosIndex index(2, std::vector<HitPosMap>(contigCount));
    for (size_t i = 0; i < hits.size(); ++i) {
        const int c = hits[i]->side == 'L' ? 0 : 1;
        if (hitContig[i] >= contigCount) continue;
        // The entry holds the first hit's index and the number of hits with that side and
        // position. emplace leaves an existing entry alone, so the first index stays and only the
        // count grows.
        auto [it, fresh] = index[(size_t)c][hitContig[i]].emplace(hits[i]->pos, std::make_pair((uint32_t)i, (uint16_t)1));
        if (!fresh) ++it->second.second;
    }
    return index;
}

// Rounds down to a multiple of 4 and stops at 20: a minimum match of 18 gives 16, and 50 gives 20.
unsigned ThirdStageKmerSize(unsigned minMatchLen) { return std::min(32u, std::min(20u, minMatchLen) / 4 * 4); }

namespace {

// Built once per hit and reused for its partners: kmers answers membership tests, rc supplies the
// bases for the comparison.
struct KmerSet {
    std::vector<uint64_t> rc;  // the packed reverse complement, empty slots at the low end of word 0
    std::unordered_set<uint64_t> kmers;
    size_t length = 0;
};

// The thread's reference copy and read-cache clone for one run.
struct ThreadCopies {
    uint64_t run = 0;
    std::unique_ptr<FAHandle> reference;
    // Declared after reference so that it is destroyed first; the clone was made with a pointer to
    // that reference.
    std::unique_ptr<ReadCache> reads;
};

ThreadCopies& threadCopies(const ThirdStageShared& s) {
    thread_local ThreadCopies copies;
    // Run id 0 stands for "nothing copied yet", so real runs need a nonzero id.
    if (copies.run != s.run->id) {
        // The old clone goes before the reference it was given is replaced.
        copies.reads.reset();
        copies.reference.reset(s.reference ? new FAHandle(*s.reference) : nullptr);
        copies.reads.reset(s.reads ? s.reads->clone(copies.reference.get()) : nullptr);
        // Set last: if a copy throws, the id still differs and the next call tries again.
        copies.run = s.run->id;
    }
    return copies;
}

// The hit indexes of the entries [first, last) of a position map, side by side class.
void entryHits(const std::vector<PointMtStruct*>& hits, HitPosMap::const_iterator first, HitPosMap::const_iterator last,
               int sideClass, std::vector<uint32_t>& out) {
    out.clear();
    const char side = sideClass == 0 ? 'L' : 'R';
    for (auto it = first; it != last; ++it) {
        uint32_t i = it->second.first;
        // Hits of the other side may lie in between and are stepped over. With L, R, L at one
        // position and indexes 5, 6, 7, the L entry is (5, 2) and yields 5 and 7. This needs the
        // hits ordered so that those of one entry follow its first index before other hits of that
        // side.
        for (uint16_t n = 0; n < it->second.second && i < hits.size(); ++i)
            if (hits[i]->side == side) {
                out.push_back(i);
                ++n;
            }
    }
}

// The working state of one part, used by one thread at a time. bndsByHit owns its records through
// raw pointers until join() or file() takes them. contigName is a reference to the
// ThirdStageChunk's string, which must outlive this.
struct Chunk {
    const ThirdStageShared& s;
    unsigned contigIndex;
    const std::string& contigName;
    uint32_t chunkStart, ownedEnd, rightPad;
    std::unordered_map<uint32_t, KmerSet> kmerSets;
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> failed;
    std::map<uint32_t, std::map<uint32_t, BNDIndex*>> bndsByHit;
    std::map<uint32_t, BNDIndex> halfMapped[2];

    void window(VCFCache& evidence, ReadCache* reads, uint32_t winStart, uint32_t winEnd);
    KmerSet& kmerSet(uint32_t a);
};

// References into an unordered_map survive rehashing, so the returned set stays valid until
// runPart() erases the entry between windows.
KmerSet& Chunk::kmerSet(uint32_t a) {
    auto it = kmerSets.find(a);
    if (it != kmerSets.end()) return it->second;
    KmerSet& k = kmerSets[a];
    const PointMtStruct& h = *(*s.hits)[a];
    k.rc.assign(packedWords((size_t)h.anchorLen + h.clipLen) + 1, 0);
    uint64_t len = 0;
    KmerIndex index = BuildKmerIndex(h, s.kmerSize, k.rc.data(), len);
    k.length = len;
    for (const auto& e : index) k.kmers.insert(e.first);
    return k;
}

void Chunk::window(VCFCache& evidence, ReadCache* reads, uint32_t winStart, uint32_t winEnd) {
    static TimerStats* const advanceTimer = getTimer("advance2nd");
    static TimerStats* const fetchTimer = getTimer("fetch2nd");
    static TimerStats* const processTimer = getTimer("RPProcess");
    evidence.load(winStart, winEnd);
    std::vector<const VCFCache::Event*> events;
    evidence.getEvents(winStart, winEnd, events);
    if (events.empty()) return;
    ScopedTimer t(processTimer);
    PairEvidenceByName byName;
    for (const VCFCache::Event* e : events) {
        // An event that reaches over a window border is not taken up again by the later window.
        if (e->pos < (int32_t)winStart) continue;
        PairEvidence p;
        p.contig = e->chrom();
        p.pos = (uint32_t)e->pos;
        // The first stage's mate lines carry the read flag in this column.
        p.flag = e->hasColumn(VCFCache::Event::QUAL) ? atoi(e->column(VCFCache::Event::QUAL)) : 0;
        if (e->hasColumn(VCFCache::Event::INFO)) p.info = e->column(VCFCache::Event::INFO);
        byName[e->hasColumn(VCFCache::Event::ID) ? e->column(VCFCache::Event::ID) : ""].push_back(std::move(p));
    }
    // Ranges are looked up from lookBack before the window but never before the chunk: window
    // 10000, look-back 1000 and chunk start 9500 give 9500. A window lying wholly in the left
    // padding ends with rangeLo >= rangeHi and notes nothing.
    const uint32_t rangeLo = winStart > s.lookBack ? std::max(winStart - s.lookBack, chunkStart) : chunkStart;
    const uint32_t rangeHi = std::min(winEnd, ownedEnd);
    std::vector<std::vector<NotedRange>> noted(3, std::vector<NotedRange>(2));
    bool anyRange = false;
    for (size_t m = 0; m < 3 && m < s.rpRanges->size(); ++m)
        for (size_t c = 0; c < 2 && c < (*s.rpRanges)[m].size(); ++c) {
            auto e = (*s.rpRanges)[m][c].find(contigIndex);
            if (e == (*s.rpRanges)[m][c].end() || rangeLo >= rangeHi) continue;
            NotedRange& n = noted[m][c];
            n.first = e->second.lower_bound(rangeLo);
            n.last = e->second.lower_bound(rangeHi);
            n.valid = n.first != n.last;
            anyRange |= n.valid;
        }
    bool present[3][2] = {};
    bool anyPresent = false;
    for (int m = 0; m < 3; ++m)
        for (int j = 0; j < 2; ++j) {
            // Half-mapped reads may also support hits in the right padding, so both sides of an
            // insertion can be found across the chunk end. These limits must agree with the
            // FindNearbyHits calls below, or a usable window would be skipped.
            const uint32_t d = m == 2 ? ownedEnd + rightPad : ownedEnd;
            present[m][j] = HasHitsInRange(*s.hitPosIndex, winStart, winEnd, chunkStart, d, s.pads, j, contigIndex);
            anyPresent |= present[m][j];
        }
    if (!anyRange && !anyPresent) return;
    // Reads are decoded only for the windows that can use them: the cache reads every record overlapping a
    // window however far it jumps, so the skipped windows change nothing.
    std::list<Read*> list;
    if (reads) {
        {
            ScopedTimer t(advanceTimer);
            reads->advance(winStart, winEnd);
        }
        ScopedTimer t(fetchTimer);
        reads->getReads(winStart, winEnd, (int)s.svParam->read_flag_bits, list);
    }
    const uint8_t minMapq = (uint8_t)s.svParam->min_maq_sv;
    // Two bits per base, so 20 bases give a mask of 40 ones. A shift by 64 is undefined in C++,
    // hence the separate case for 32.
    const uint64_t mask = s.kmerSize >= 32 ? ~0ull : (1ull << (2 * s.kmerSize)) - 1;
    std::vector<uint32_t> near, mates;
    for (const Read* r : list) {
        std::string mateContig;
        unsigned mode = 0, sample = 0, strand = 0, pos = 0, end = 0, matePos = 0;
        int mateEnd = 0;
        if (!ClassifyReadPair(*r, winStart, winStart, winEnd, mateContig, contigName.c_str(), *s.filteredReads, mode,
                              sample, strand, pos, end, matePos, mateEnd, byName, s.sampleIndex, minMapq))
            continue;
        int mateIndex = 0;
        if (mode != 2) {
            auto it = s.contigIds->find(mateContig);
            // A mate on a contig without an id cannot be looked up in the index, so the read is
            // dropped.
            if (it == s.contigIds->end()) continue;
            mateIndex = it->second;
        }
        // Runs before the hit test, because noted ranges collect support even where no hit is
        // near.
        CountRangeSupport(noted, mateIndex, pos, mode, sample != 0, (int)strand, matePos);
        if (!present[mode][strand]) continue;
        const HitPosMap& own = (*s.hitPosIndex)[strand][contigIndex];
        HitPosMap::const_iterator first, last;
        if (mode == 2) {
            if (!s.collectIns) continue;
            // FindNearbyHits takes the end iterator ahead of the first one; entryHits takes them
            // the usual way round.
            if (!FindNearbyHits(own, last, first, pos, chunkStart, ownedEnd + rightPad, s.pads[strand])) continue;
            entryHits(*s.hits, first, last, (int)strand, near);
            for (uint32_t a : near) {
                // try_emplace builds the record in place, as its atomic counters cannot be copied.
                // Here a nonzero sample counts in rpCount1 and zero in rpCount3, whereas the
                // breakend branch below uses rpCount3 and rpCount4.
                auto [it, fresh] = halfMapped[strand].try_emplace(a);
                if (fresh) it->second.end1 = (*s.hits)[a];
                (sample ? it->second.rpCount1 : it->second.rpCount3).fetch_add(1, std::memory_order_relaxed);
            }
            continue;
        }
        if (!s.collectBnds) continue;
        // The own hit must lie before ownedEnd, without the right padding used for half-mapped
        // reads, while the mate's hit may be anywhere on its contig.
        if (!FindNearbyHits(own, last, first, pos, chunkStart, ownedEnd, s.pads[strand])) continue;
        entryHits(*s.hits, first, last, (int)strand, near);
        // Mode 0 expects the partner hit on the opposite side, mode 1 on the same side: strand 1
        // gives class 0 in mode 0 and class 1 in mode 1.
        const int mateClass = mode == 0 ? 1 - (int)strand : (int)strand;
        if ((size_t)mateIndex >= (*s.hitPosIndex)[(size_t)mateClass].size()) continue;
        const HitPosMap& other = (*s.hitPosIndex)[(size_t)mateClass][(size_t)mateIndex];
        HitPosMap::const_iterator mf, ml;
        if (!FindNearbyHits(other, ml, mf, matePos, 0, UINT_MAX, s.pads[mateClass])) continue;
        entryHits(*s.hits, mf, ml, mateClass, mates);
        if (near.empty() || mates.empty()) continue;
        for (uint32_t a : near) {
            std::unordered_set<uint32_t>& fail = failed[a];
            std::map<uint32_t, BNDIndex*>& made = bndsByHit[a];
            KmerSet& ks = kmerSet(a);
            PointMtStruct& A = *(*s.hits)[a];
            if ((unsigned)A.anchorLen + A.clipLen < s.minMatchLen) continue;
            for (uint32_t b : mates) {
                // A pair is handled from its lower index only: 7 with 12 is taken, 12 with 7 is
                // not, so seeing it from the mate's end does not count it again. It also stops a
                // hit from pairing with itself. Pairs known not to match are skipped at once.
                if (b <= a || fail.count(b)) continue;
                auto got = made.find(b);
                // The match was made by an earlier read, so this one adds its support and no
                // second record is created.
                if (got != made.end()) {
                    (sample ? got->second->rpCount3 : got->second->rpCount4).fetch_add(1);
                    continue;
                }
                BNDIndex* out = nullptr;
                // The number of unused base slots in the packed words: 150 bases in 5 words of 32
                // leave 10.
                const size_t empty = 32 * packedWords(ks.length) - ks.length;
                MatchClipPair(A, *(*s.hits)[b], ks.kmers, ks.rc.data(), ks.length, empty, contigIndex,
                              (unsigned)mateIndex, *s.groups, s.minSVSize, s.maxSVSize, &out, s.minMatchLen, 10, 60,
                              s.kmerSize, mask);
                if (out) {
                    (sample ? out->rpCount3 : out->rpCount4).fetch_add(1);
                    made[b] = out;
                } else {
                    // Remembered so that later reads linking the same two hits do not repeat the
                    // costly comparison.
                    fail.insert(b);
                }
            }
        }
    }
}

}  // namespace

struct ThirdStageChunk::Part {
    Chunk chunk;
    size_t firstWindow = 0, endWindow = 0;
    // Deletes the records nobody took over. join() and file() set each pointer they move to null,
    // which makes the delete a no-op.
    ~Part() {
        for (auto& [a, partners] : chunk.bndsByHit)
            for (auto& [b, bnd] : partners) delete bnd;
    }
};

ThirdStageChunk::ThirdStageChunk(const ThirdStageShared& s, unsigned contigIndex, std::string contigName,
                                 uint32_t chunkStart, uint32_t chunkEnd, uint32_t leftPad, uint32_t rightPad,
                                 uint32_t contigEnd, size_t partWindows)
    : s_(s), contigIndex_(contigIndex), contigName_(std::move(contigName)), chunkStart_(chunkStart),
      chunkEnd_(chunkEnd), contigEnd_(contigEnd) {
    // Hits may lie a little past the contig end, so the owned range allows for the larger pad plus
    // one. The sum is 64-bit to avoid wrapping.
    ownedEnd_ = (uint32_t)std::min<uint64_t>(chunkEnd, (uint64_t)contigEnd + std::max(s.pads[0], s.pads[1]) + 1);
    const uint32_t stopAt = std::min<uint32_t>(chunkEnd + rightPad, contigEnd);
    uint32_t start = std::max(chunkStart, leftPad) - leftPad;
    while (start < stopAt) {
        windows_.push_back(start);
        const uint32_t end = start + s.step;
        // The second test stops the loop when start + step wraps around or the step is 0. With
        // start 9500, step 4000 and stopAt 20500 the windows begin at 9500, 13500 and 17500.
        if (end >= stopAt || end <= start) break;
        start = end;
    }
    // A size of 0 would keep the loop below from advancing.
    partWindows = std::max<size_t>(partWindows, 1);
    for (size_t first = 0; first < windows_.size(); first += partWindows) {
        // Seven windows with partWindows 3 give the parts [0, 3), [3, 6) and [6, 7).
        parts_.emplace_back(new Part{Chunk{s, contigIndex_, contigName_, chunkStart, ownedEnd_, rightPad, {}, {}, {}, {}},
                                     first, std::min(windows_.size(), first + partWindows)});
    }
}

// Defined here because Part is a complete type only after its definition above.
ThirdStageChunk::~ThirdStageChunk() = default;

// Works on the part's own Chunk with a fresh evidence clone and the calling thread's reference and
// read copies. Windows run in ascending order, which the eviction below relies on.
void ThirdStageChunk::runPart(size_t k) {
    Part& part = *parts_[k];
    Chunk& chunk = part.chunk;
    std::unique_ptr<VCFCache> evidence(s_.evidence->clone());
    evidence->setContig(contigName_.c_str());
    ThreadCopies& copies = threadCopies(s_);
    if (copies.reads) copies.reads->setContig(contigName_.c_str());
    for (size_t w = part.firstWindow; w < part.endWindow; ++w) {
        const uint32_t start = windows_[w], end = start + s_.step;
        chunk.window(*evidence, copies.reads.get(), start, end);
        for (auto it = chunk.kmerSets.begin(); it != chunk.kmerSets.end();) {
            const PointMtStruct& h = *(*s_.hits)[it->first];
            // A hit's cached data stays while this limit reaches the window end: an L hit at 10000
            // is kept up to a window end of 10499, an R hit up to 10019. Eviction only saves
            // memory, as a hit met again has its set rebuilt and its failed pairs compared anew.
            const uint64_t keep = (uint64_t)h.pos + (h.side == 'L' ? 499 : 19);
            if (keep >= end) {
                ++it;
                continue;
            }
            chunk.failed.erase(it->first);
            it = chunk.kmerSets.erase(it);
        }
        for (auto it = chunk.failed.begin(); it != chunk.failed.end();) {
            const PointMtStruct& h = *(*s_.hits)[it->first];
            const uint64_t keep = (uint64_t)h.pos + (h.side == 'L' ? 499 : 19);
            it = keep >= end ? std::next(it) : chunk.failed.erase(it);
        }
    }
    // Only the caches go; bndsByHit and halfMapped are the part's outcome and wait for join().
    chunk.kmerSets.clear();
    chunk.failed.clear();
}

void ThirdStageChunk::join() {
    if (parts_.empty()) return;
    // A pair of hits met in several parts was made alike in each (the match depends on the two hits only):
    // the first part's record keeps the summed counts, as one pass over the windows would have counted them.
    Chunk& into = parts_[0]->chunk;
    auto add = [](BNDIndex& to, const BNDIndex& from) {
        to.rpCount1.fetch_add(from.rpCount1.load());
        to.rpCount2.fetch_add(from.rpCount2.load());
        to.rpCount3.fetch_add(from.rpCount3.load());
        to.rpCount4.fetch_add(from.rpCount4.load());
    };
    for (size_t k = 1; k < parts_.size(); ++k) {
        Chunk& from = parts_[k]->chunk;
        for (auto& [a, partners] : from.bndsByHit)
            for (auto& [b, bnd] : partners) {
                // A new key yields a null slot, which takes over the record itself; otherwise the
                // counts are added and the duplicate is deleted.
                BNDIndex*& slot = into.bndsByHit[a][b];
                if (!slot) {
                    slot = bnd;
                } else {
                    add(*slot, *bnd);
                    delete bnd;
                }
                // Without this, the destructor of the other part would delete a record that part 0
                // now owns or that is already gone.
                bnd = nullptr;
            }
        from.bndsByHit.clear();
        for (int side = 0; side < 2; ++side)
            for (auto& [a, h] : from.halfMapped[side]) {
                auto [it, fresh] = into.halfMapped[side].try_emplace(a);
                // A fresh entry has no hit yet, only counters, so the hit pointer is carried over
                // before the counts are added.
                if (fresh) it->second.end1 = h.end1;
                add(it->second, h);
            }
    }
    parts_.resize(1);
    if (!s_.collectIns || into.halfMapped[0].empty() || into.halfMapped[1].empty()) return;
    // Runs on the merged counts, since support for one hit may be spread over several parts. Each
    // R hit tries the L hits in index order until one is accepted; the second pass swaps the roles
    // and passes true to mark it.
    for (auto& [ri, r] : into.halfMapped[1])
        for (auto& [li, l] : into.halfMapped[0])
            if (AddPairCandidate(r, l, contigIndex_, 10, s_.minPairSupport, insertions_, false)) break;
    for (auto& [li, l] : into.halfMapped[0])
        for (auto& [ri, r] : into.halfMapped[1])
            if (AddPairCandidate(l, r, contigIndex_, 10, s_.minPairSupport, insertions_, true)) break;
}

// Each of the three locks is released before the next is taken, so chunks that finish together
// cannot deadlock here. Call it once, after join().
void ThirdStageChunk::file() {
    if (!parts_.empty() && s_.collectBnds) {
        Chunk& chunk = parts_[0]->chunk;
        std::lock_guard<std::mutex> lock(s_.run->bndMutex);
        for (auto& [a, partners] : chunk.bndsByHit)
            for (auto& [b, bnd] : partners) {
                (*s_.bndCandidates)[contigName_][bnd->end1->pos].push_back(bnd);
                // The shared map holds the record from here on, so the part must not delete it.
                bnd = nullptr;
            }
    }
    if (!insertions_.empty()) {
        std::lock_guard<std::mutex> lock(s_.run->insMutex);
        auto& target = (*s_.insCandidates)[contigName_];
        for (auto& [pos, list] : insertions_) target.emplace(pos, std::move(list));
        insertions_.clear();
    }
    std::lock_guard<std::mutex> lock(s_.run->progressMutex);
    // Counts the chunk's own bases without padding, cut at the contig end, so that neighbouring
    // chunks do not count the same bases twice.
    const uint64_t before = *s_.processedBases;
    *s_.processedBases += std::min(chunkEnd_, contigEnd_) - chunkStart_;
    if (s_.totalBases) {
        const int oldP = (int)(before * 100 / s_.totalBases), p = (int)(*s_.processedBases * 100 / s_.totalBases);
        // Prints only when a multiple of 5 percent is reached: 9 to 10 prints, 11 to 14 does not.
        // At 10 percent after 30 s the estimate is 30 / 10 * 90 = 270 s.
        if (p / 5 > oldP / 5) {
            const double elapsed = getWallTime() - s_.startTime;
            fprintf(stderr, "TNsv 3rd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
                    p, elapsed, p > 0 ? elapsed / p * (100 - p) : 0.0, (int)(getCurrentMemory() >> 20),
                    (int)(getPeakMemory() >> 20));
        }
    }
}

void RunThirdStage(const ThirdStageShared& s, unsigned contigIndex, const std::string& contigName, uint32_t chunkStart,
                   uint32_t chunkEnd, uint32_t leftPad, uint32_t rightPad, uint32_t contigEnd) {
    // SIZE_MAX windows per part puts the whole chunk into a single part, so everything runs on the
    // calling thread.
    ThirdStageChunk chunk(s, contigIndex, contigName, chunkStart, chunkEnd, leftPad, rightPad, contigEnd, SIZE_MAX);
    for (size_t k = 0; k < chunk.parts(); ++k) chunk.runPart(k);
    chunk.join();
    chunk.file();
}
