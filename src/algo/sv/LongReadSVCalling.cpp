// LongReadSV calling: regions and single candidates called by the engine, candidate clusters and shards, the
// VCF records, SvCaller::call and the calling stage of the algo.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#if defined(__GLIBC__)
#endif

#include "algo/sv/LongReadSVCaller.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/MallocSettings.h"
#include "base/Exception.h"
#include "base/ProcessInfo.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

namespace lrsv {

// The shift turns bytes into whole MiB and rounds down: 3221225472 bytes give 3072.
int peakMiB() { return (int)(getPeakMemory() >> 20); }

// Bit 0x10 of the SAM flag marks a read aligned to the reverse strand. Flag 83, which is 64 + 16 +
// 2 + 1, has it; flag 67 does not.
bool isReverse(const Read* r) { return (r->flag & 0x10) != 0; }

}  // namespace lrsv

namespace {

using lrsv::peakMiB;

TimerStats* timer(const char* name) { return getTimer(name); }

void printSelected(const std::vector<ConsensusCluster>& clusters, size_t unsupported, bool lineEnd) {
    fprintf(stderr, "Selected %d clusters : \n", (int)clusters.size());
    for (size_t i = 0; i < clusters.size(); ++i)
        fprintf(stderr, "cluster %d surpporting reads %d consensus=%s \n", (int)i, (int)clusters[i].second.size(),
                clusters[i].first.c_str());
    fprintf(stderr, lineEnd ? "unsupporting reads : %d \n" : "unsupporting reads : %d ", (int)unsupported);
}

}  // namespace

// Fills ref with the upper-case reference bases of [s, e). The result has exactly e - s entries
// whatever happens: positions past the contig end stay 0, as does the whole window when there is
// no reference or the fetch fails. On a contig of 1000 bases, s = 900 and e = 1100 give 100 bases
// followed by 100 zeros. An empty or inverted range gives an empty vector.
void SvCaller::Engine::fetchRef(int tid, Locus s, Locus e, std::vector<unsigned char>& ref) {
    ref.assign(e > s ? (size_t)(e - s) : 0, 0);
    if (!reference || ref.empty()) return;
    const Contig& c = (*caller->contigs)[(size_t)tid];
    const Locus ce = std::min<Locus>(e, (Locus)c.length);
    if (ce <= s) return;
    std::vector<char> buf((size_t)(ce - s) + 1, 0);
    if (reference->fetch(c.name, s, ce, buf.data()) < 0) return;
    for (size_t i = 0; i < (size_t)(ce - s); ++i) ref[i] = (unsigned char)toupper((unsigned char)buf[i]);
}

// Calls one region jointly: scores each base of the padded window by the indels and clips near it,
// widens the region to quiet borders, groups the read clips into at most two haplotypes when there
// were more, and calls from their consensuses. Returns 0 when the calling ran, 1 when the region
// is skipped on purpose (too deep, or already covered by the last call) and 2 when there is no
// cache or too few clips. callShard tries the candidates one by one only after a 2, so the codes
// must stay distinct.
int SvCaller::Engine::callRegionBases(int tid, Locus start, Locus end, std::deque<SVCalledCandidate>& out) {
    // The function-local statics are looked up once, on the first call, and then shared by the
    // engines of all threads.
    static TimerStats* const tAll = timer("callRegionBases");
    static TimerStats* const tAdvance = timer("callRegionBases_advance");
    static TimerStats* const tCluster = timer("callRegionBases_cluster");
    static TimerStats* const tConsensus = timer("callRegionBases_consensus");
    static TimerStats* const tSelect = timer("callRegionBases_select");
    static TimerStats* const tExtra = timer("callRegionBases_matchextra");
    static TimerStats* const tCall = timer("callRegionBases_call");
    ScopedTimer all(tAll);
    out.clear();
    const int debug = param.debug;
    const bool verbose = debug > 1;
    const Contig& contig = (*caller->contigs)[(size_t)tid];
    if (debug) fprintf(stderr, "Call region %s:%d-%d , peakmem=%d\n", contig.name, (int)start, (int)end, peakMiB());
    if (!cache) return 2;
    const Locus pad = param.group_join_dist;
    const Locus sPad = start > pad ? start - pad : 0;
    const Locus ePad = end + pad;
    // One counter for each base of [sPad, ePad); index 0 is sPad, so every access must subtract
    // it.
    std::vector<int32_t> status((size_t)(ePad - sPad), 0);
    std::list<Read*> reads;
    {
        ScopedTimer t(tAdvance);
        cache->setContig(contig.name);
        cache->advance(sPad, ePad);
        cache->getReads(sPad, ePad, (int)param.read_flag_mask, reads);
        for (auto it = reads.begin(); it != reads.end();) {
            // Erasing drops only the pointer from this list; the read itself is not deleted here.
            // The depth check further down therefore counts just the reads that pass the mapping
            // quality limit.
            if ((int)(*it)->mapq < param.min_map_qual) it = reads.erase(it);
            else ++it;
        }
    }
    // Adds v over [s, e) after clamping to the window. Callers can pass ranges that stick out or
    // are inverted: an inverted one, such as that of a read starting more than 100 bases after
    // start, runs the loop zero times. The 64-bit arguments keep the additions near the contig
    // ends from wrapping.
    auto add = [&](int64_t s, int64_t e, int v) {
        s = std::max<int64_t>(s, sPad);
        e = std::min<int64_t>(e, ePad);
        for (int64_t i = s; i < e; ++i) status[(size_t)(i - sPad)] += v;
    };
    for (const Read* r : reads) {
        ReadBlock blk;
        r->initBlocks(blk, sPad, ePad, BLOCK_INS | BLOCK_DEL);
        while (r->nextBlock(blk)) {
            // Blocks of up to 4 bases count as noise. A longer one marks itself and 100 bases on
            // both sides, so a border is not placed right beside an indel.
            if (blk.rend - blk.rstart > 4 || blk.qend - blk.qstart > 4)
                add(blk.rstart >= 100 ? (int64_t)blk.rstart - 100 : 0, (int64_t)blk.rend + 100, 1);
        }
        // A read that covers the whole window has no end inside it, so the clip counts are fetched
        // only for the others. A long clip weighs 10 against 1 for an indel. With start = 10200, a
        // read that begins at 10150 behind a 300-base clip raises 10050 to 10199 by 10, provided
        // 300 reaches min_sv_size and the window goes that far left.
        if (r->pos > sPad || r->end < ePad) {
            int hh = 0, ht = 0, sh = 0, st = 0;
            r->getHardClips(hh, ht);
            r->getSoftClips(sh, st);
            if (r->pos > sPad && sh + hh >= param.min_sv_size)
                add(r->pos >= 100 ? (int64_t)r->pos - 100 : 0, start, 10);
            if (r->end < ePad && st + ht >= param.min_sv_size) add(end, (int64_t)r->end + 100, 10);
        }
    }
    if (verbose) {
        fprintf(stderr, "locus_status %d-%d: ", (int)sPad, (int)ePad);
        for (int32_t v : status) fprintf(stderr, " %d", v);
        fputc('\n', stderr);
    }
    // Comes before the clips are gathered and clustered, so a very deep region costs no more than
    // the scan. The code 1 also keeps callShard from retrying the same reads candidate by
    // candidate.
    if ((int)reads.size() > param.max_depth) {
        if (verbose) fprintf(stderr, "skip due to high depth %d\n", (int)reads.size());
        return 1;
    }
    auto at = [&](Locus p) { return status[(size_t)(p - sPad)]; };
    Locus sExt = start > 99 ? start - 100 : 0;
    Locus eExt = end + 100;
    sExt = std::max(sExt, sPad);
    // Finds the lowest score left of the region and right of it, then moves each border outwards
    // to the nearest base with that score. If the left minimum is 0, sExt starts at 9900 and the
    // bases 9850 to 9900 score 3, the border ends up at 9849. The minimum was taken over the same
    // bases that are walked, so the walk meets it inside the window. When eExt already lies at or
    // beyond ePad, minT stays INT_MAX and eExt does not move.
    int minH = INT_MAX, minT = INT_MAX;
    for (Locus p = sPad; p <= sExt && p < ePad; ++p) minH = std::min(minH, at(p));
    for (Locus p = eExt; p < ePad; ++p) minT = std::min(minT, at(p));
    while (sExt > sPad && at(sExt) > minH) --sExt;
    while (eExt < ePad && at(eExt) > minT) ++eExt;
    if (verbose)
        fprintf(stderr, "s_padding=%d e_padding=%d min_h=%d min_t=%d s_ext=%d e_ext=%d\n", (int)sPad, (int)ePad, minH,
                minT, (int)sExt, (int)eExt);
    const Locus overlap = (Locus)param.last_call_overlap;
    // lastLoc is the right border of this engine's previous call. Positions can be compared
    // without the contig because an engine serves one shard and clusterCandidates starts a new
    // shard whenever the contig changes.
    if (lastLoc >= eExt) {
        if (verbose) fprintf(stderr, "skip due to e_ext(%d) <= last_loc(%d)\n", (int)eExt, (int)lastLoc);
        return 1;
    }
    // Limits how far this region reaches back into the one called before. With an overlap of 50
    // and lastLoc = 1000, an sExt of 900 becomes 950, while 960 is left as it is.
    if (sExt + overlap < lastLoc) {
        sExt = lastLoc - overlap;
        if (verbose) fprintf(stderr, "adjust s_ext to last_loc(%d)\n", (int)sExt);
    }
    std::map<std::string, ReadSvClip> clipMap;
    std::vector<AlignedClip> clips;
    const std::map<std::string, int> none;
    getReadClips(cache, sExt, eExt, false, none, sExt, eExt, reads, clipMap, clips);
    // The empty test is separate so that a min_dp of 0 does not let an empty clip list through to
    // the clustering.
    if (clips.empty() || (int)clips.size() < param.min_dp) return 2;
    std::vector<ConsensusCluster> clusters;
    std::vector<AlignedClip> unsupported;
    {
        ScopedTimer t(tCluster);
        // Mode 0 groups clips by similarity and refines each consensus. The other modes group by
        // size, and only mode 2 then aligns the clips of each group to its consensus.
        if (param.group_mode == 0) {
            clusterConsensus(clips, clusters, param, verbose);
            ScopedTimer t2(tConsensus);
            for (size_t i = 0; i < clusters.size(); ++i) refineClusterConsensus(param, clusters[i], (int)i);
        } else {
            clusterConsensusByDist((int)(eExt - sExt), clips, clusters, param, verbose);
            if (param.group_mode == 2) {
                ScopedTimer t2(tConsensus);
                for (size_t i = 0; i < clusters.size(); ++i) {
                    if (verbose) fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", (int)i, peakMiB());
                    alignClusterToConsensus(param, clusters[i]);
                }
            }
        }
    }
    if (clusters.size() >= 2) {
        ScopedTimer t(tSelect);
        std::vector<size_t> counts;
        for (const ConsensusCluster& c : clusters) counts.push_back(c.second.size());
        // Returns the index of the largest remaining count and sets that count to 0, so a second
        // call gives the runner-up. Ties go to the lower index: counts 3, 7, 7, 2 give 1 and then
        // 2, which leaves groups 0 and 3 to be handed out below.
        auto pick = [&]() {
            size_t b = 0;
            for (size_t i = 1; i < counts.size(); ++i)
                if (counts[i] > counts[b]) b = i;
            counts[b] = 0;
            return b;
        };
        const size_t a = pick(), b = pick();
        for (size_t i = 0; i < clusters.size(); ++i) {
            if (i == a || i == b || counts[i] == 0) continue;
            // Groups by size split the reads of one allele wherever their read errors spread the sizes apart
            // (the reference reads of CLR data above all); the reads of a group left out count for the chosen
            // group nearest in size, instead of for no allele. Similarity groups keep them for the alignment
            // matching below.
            std::vector<AlignedClip>* to = &unsupported;
            if (param.group_mode != 0) {
                // The sizes are unsigned, so they are cast before subtracting; a smaller minus a
                // larger one would wrap otherwise. With chosen consensuses of 1000 (a) and 400 (b)
                // bases, a group of 650 is 350 from a and 250 from b and goes to b. On a tie it
                // goes to a, the group picked first.
                const auto gap = [&](size_t j) {
                    return std::abs((long)clusters[j].first.size() - (long)clusters[i].first.size());
                };
                to = &clusters[gap(b) < gap(a) ? b : a].second;
            }
            for (AlignedClip& c : clusters[i].second) to->push_back(std::move(c));
        }
        // The chosen clusters are moved out only after the loop, which still reads their consensus
        // sizes and appends clips to them. The larger one comes first.
        std::vector<ConsensusCluster> chosen;
        chosen.push_back(std::move(clusters[a]));
        chosen.push_back(std::move(clusters[b]));
        clusters.swap(chosen);
    }
    {
        ScopedTimer t(tExtra);
        if (param.group_mode == 0) matchDanglingReadsByAlignment(clipMap, clusters, unsupported);
        else matchDanglingReadsByKmer(clipMap, clusters);
    }
    if (verbose) printSelected(clusters, unsupported.size(), false);
    {
        ScopedTimer t(tCall);
        std::vector<unsigned char> ref;
        fetchRef(tid, sExt, eExt, ref);
        callFromConsensus(tid, sExt, eExt, ref, reads, clusters, unsupported, true, false, false, out);
    }
    // Set only when the calling has run. The early returns leave lastLoc alone, so a region that
    // was skipped or had too few clips does not block its neighbours.
    lastLoc = eExt;
    return 0;
}

int SvCaller::Engine::callLongDelByConsensus(const SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
    static TimerStats* const t = timer("callLongDelByConsensus");
    ScopedTimer st(t);
    out.clear();
    return callByTwoClusters(c, true, out);
}

int SvCaller::Engine::callCandidateBasesByConsensus(const SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
    static TimerStats* const t = timer("callCandidateBasesByConsensus");
    ScopedTimer st(t);
    out.clear();
    return callByTwoClusters(c, false, out);
}

// Calls one candidate from two haplotypes: acs[0] holds the clips of the reads named in c.reads,
// acs[1] the rest. The first consensus starts from the clip whose read fits the candidate's length
// best. The second starts from a clip of median length or, for a long deletion, is simply the
// reference window. Returns 2 without a cache or with too few clips. A 0 can also mean that the
// candidate does not qualify or has no supporting clip, so look at out rather than at the code.
int SvCaller::Engine::callByTwoClusters(const SVCalledCandidate& c, bool longDel, std::deque<SVCalledCandidate>& out) {
    static TimerStats* const tLdCons = timer("callLongDelByConsensus_consensus");
    static TimerStats* const tLdSel = timer("callLongDelByConsensus_select");
    static TimerStats* const tLdExtra = timer("callLongDelByConsensus_matchextra");
    static TimerStats* const tLdCall = timer("callLongDelByConsensus_call");
    static TimerStats* const tCbAdv = timer("callBasesByConsensus_advance");
    static TimerStats* const tCbCons = timer("callBasesByConsensus_consensus");
    static TimerStats* const tCbSel = timer("callRegionBases_select");
    static TimerStats* const tCbExtra = timer("callBasesByConsensus_matchextra");
    static TimerStats* const tCbCall = timer("callBasesByConsensus_call");
    const bool verbose = param.debug > 1;
    if (verbose) {
        fputs(longDel ? "callLongDelByConsensus " : "callCandidateBasesByConsensus ", stderr);
        c.print(stderr, *caller->contigs);
        fprintf(stderr, ", peakmem=%d\n", peakMiB());
    }
    int svlen = 0;
    uint32_t padSupport = 0, lo = 0, hi = 0;
    if (longDel) {
        const int32_t span = (int32_t)(c.bnds[1].pos - c.bnds[0].pos);
        // The same conditions as isLong in callSingleCanidate; the two must change together, or a
        // candidate sent here as a long deletion would end without a call.
        if (!c.kind || c.bnds[0].tid != c.bnds[1].tid || c.bnds[0].strand == c.bnds[1].strand ||
            span < std::max(param.long_del_min_span, c.len) || span >= param.long_del_max_span)
            return 0;
        // Deleted bases minus inserted ones: breakends 50000 apart with 20 inserted bases give
        // 49980.
        svlen = span - c.len;
        padSupport = 5 * param.support_padding;
        lo = std::min({c.bnd_pos_min[0], c.bnd_pos_min[1], c.bnd_pos_max[0], c.bnd_pos_max[1]});
        hi = std::max({c.bnd_pos_min[0], c.bnd_pos_min[1], c.bnd_pos_max[0], c.bnd_pos_max[1]});
    } else {
        int size = 0;
        const int type = c.getSvType(size, param.max_sv_size);
        svlen = type == SIG_SEG ? 0 : size;
        if (type == SIG_BND) svlen = 0;
        padSupport = param.support_padding;
        lo = std::min(c.bnd_pos_min[0], c.bnd_pos_min[1]);
        hi = std::max(c.bnd_pos_max[0], c.bnd_pos_max[1]);
    }
    // lo is unsigned, so a plain subtraction near the contig start would wrap to a huge position.
    const Locus sExt = lo < padSupport ? 0 : lo - padSupport;
    const Locus eExt = hi + padSupport;
    // The second, wider window grows with the size of the event but is capped. With padSupport =
    // 200 and svlen = 3000, a cap of 2000 gives 2000 and a cap of 5000 gives 3200. The sum is
    // formed in 64 bits before the cap is applied.
    const uint32_t padNon =
        (uint32_t)std::min<int64_t>(param.max_non_support_padding, (int64_t)padSupport + std::abs(svlen));
    const Locus sExt2 = lo < padNon ? 0 : lo - padNon;
    const Locus eExt2 = hi + padNon;
    const int refExtLen = (int)(eExt - sExt);
    if (verbose)
        fprintf(stderr, "pad_support %d,  pad_non_support %d, s_ext %d e_ext %d ref_ext_len %d, s_ext2 %d e_ext2 %d\n",
                (int)padSupport, (int)padNon, (int)sExt, (int)eExt, refExtLen, (int)sExt2, (int)eExt2);
    // Maps each supporting read to the distance between its own event length and svlen.
    // getReadClips receives it as the list of supporting reads, and later it decides which cluster
    // a clip joins and which clip becomes the seed. The best name and bound found in the loop feed
    // only the debug line.
    std::map<std::string, int> dist;
    std::string bestName;
    int bound = 10 * std::abs(svlen);
    for (const auto& [name, info] : c.reads) {
        const int diff = std::abs(info.svlen - svlen);
        dist[name] = diff;
        if (diff < bound) {
            bound = diff;
            bestName = name;
        }
        if (verbose) fprintf(stderr, "%s svlen %d diff %d\n", name.c_str(), info.svlen, diff);
    }
    if (verbose) fprintf(stderr, "Best match rname %s, min_dist %d\n", bestName.c_str(), bound);
    if (!cache) return 2;
    const Contig& contig = (*caller->contigs)[(size_t)c.bnds[0].tid];
    {
        ScopedTimer t(longDel ? nullptr : tCbAdv);
        cache->setContig(contig.name);
        cache->advance(sExt, eExt);
    }
    std::list<Read*> reads;
    std::map<std::string, ReadSvClip> clipMap;
    std::vector<AlignedClip> clips;
    getReadClips(cache, sExt, eExt, true, dist, sExt2, eExt2, reads, clipMap, clips);
    if (clips.empty() || (int)clips.size() < param.min_dp) return 2;
    std::vector<ConsensusCluster> acs(2);
    std::vector<std::pair<int, int>> ranking;
    for (AlignedClip& a : clips) {
        auto it = dist.find(a.rc.read->name);
        if (it != dist.end()) {
            // The current size is the index the clip is about to get, so it has to be read before
            // the push_back. The ranking then refers to clips by their place in acs[0].
            ranking.emplace_back(it->second, (int)acs[0].second.size());
            acs[0].second.push_back(std::move(a));
        } else {
            acs[1].second.push_back(std::move(a));
        }
    }
    if (verbose) fprintf(stderr, "cluster_acs has (%d,%d) reads\n", (int)acs[0].second.size(), (int)acs[1].second.size());
    if (acs[0].second.empty()) return 0;
    // Sorts by distance and then by index, so among equally good reads the earliest clip becomes
    // the seed and the choice is repeatable.
    std::sort(ranking.begin(), ranking.end());
    {
        const AlignedClip& seed = acs[0].second[(size_t)ranking[0].second];
        auto s = seed.getSeq();
        // A clip without bases leaves the consensus empty, and the alignment loop below passes
        // over such a cluster.
        if (s.first) acs[0].first.assign(s.first, (size_t)s.second);
        if (verbose) fprintf(stderr, "Best supporting for cluster_acs[0] %s diff %d\n", seed.rc.read->name, ranking[0].first);
    }
    // No expected length is known for the other reads, so the clip of median length serves as seed
    // and an outlier cannot. Lengths 980, 1000, 1003, 1010 and 1400 pick 1003; with an even number
    // of clips it is the upper of the middle two. A long deletion skips this because the reference
    // takes the place of this consensus.
    if (!longDel && !acs[1].second.empty()) {
        std::vector<std::pair<int, int>> byLen;
        for (size_t i = 0; i < acs[1].second.size(); ++i) byLen.emplace_back(acs[1].second[i].length(), (int)i);
        std::sort(byLen.begin(), byLen.end());
        const AlignedClip& seed = acs[1].second[(size_t)byLen[byLen.size() / 2].second];
        auto s = seed.getSeq();
        if (s.first) acs[1].first.assign(s.first, (size_t)s.second);
        if (verbose)
            fprintf(stderr, "Best supporting for cluster_acs[1] %s length %d diff %d\n", seed.rc.read->name,
                    seed.length(), seed.length() - refExtLen);
    }
    std::vector<unsigned char> ref;
    {
        ScopedTimer t(longDel ? tLdCons : tCbCons);
        for (size_t i = 0; i < 2; ++i) {
            if (longDel && i == 1) break;
            if (verbose) fprintf(stderr, "align/update consensus for cluster %d mem=%d\n", (int)i, peakMiB());
            if (acs[i].second.empty() || acs[i].first.empty()) continue;
            alignClusterToConsensus(param, acs[i]);
            // The shards' tasks share this file. The lock is held for the whole block so that the
            // header, clips and consensus of one cluster stay together.
            if (caller->caseFile) {
                std::lock_guard<std::mutex> lock(caller->caseLock);
                fprintf(caller->caseFile, ">%s:%d_%d:%d\n", contig.name, (int)sExt, (int)eExt, (int)i);
                for (const AlignedClip& a : acs[i].second) {
                    auto s = a.getSeq();
                    if (s.first) fprintf(caller->caseFile, "%.*s\n", s.second, s.first);
                }
                fprintf(caller->caseFile, "%s\n", acs[i].first.c_str());
            }
        }
    }
    // A long deletion needs the reference already here, as its second consensus; the other path
    // fetches it just before the calling step.
    if (longDel) fetchRef(c.bnds[0].tid, sExt, eExt, ref);
    {
        ScopedTimer t(longDel ? tLdSel : tCbSel);
        // For a long deletion the reference haplotype stays even when no clip belongs to it, so
        // that dangling reads can still be matched to it. Otherwise an empty second cluster is
        // removed and the candidate is called from one haplotype.
        if (longDel) acs[1].first.assign((const char*)ref.data(), ref.size());
        else if (acs[1].second.empty()) acs.pop_back();
    }
    {
        ScopedTimer t(longDel ? tLdExtra : tCbExtra);
        matchDanglingReadsByKmer(clipMap, acs);
    }
    std::vector<AlignedClip> unsupported;
    if (verbose) printSelected(acs, unsupported.size(), longDel);
    {
        ScopedTimer t(longDel ? tLdCall : tCbCall);
        if (!longDel) fetchRef(c.bnds[0].tid, sExt, eExt, ref);
        callFromConsensus(c.bnds[0].tid, sExt, eExt, ref, reads, acs, unsupported, !longDel, longDel, longDel, out);
    }
    lastLoc = eExt;
    return 0;
}

// Chooses the method for one candidate. With a call_mode other than 0, long deletions and
// everything else go through the two-cluster consensus. In mode 0 long deletions still do, and the
// rest is called as a region. With long_del_min_span = 5000 and c.len = 30, a deletion-shaped
// candidate counts as long from a distance of 5000 up to, but not including, long_del_max_span.
// The return codes are not passed on; an empty out means no call.
void SvCaller::Engine::callSingleCanidate(const SVCalledCandidate& c, std::deque<SVCalledCandidate>& out) {
    out.clear();
    const int32_t dist = (int32_t)(c.bnds[1].pos - c.bnds[0].pos);
    const bool delShaped = c.kind && c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].strand != c.bnds[1].strand;
    const int32_t minSpan = std::max(c.len, (int32_t)param.long_del_min_span);
    const bool isLong = delShaped && dist >= minSpan && dist < param.long_del_max_span;
    if (param.call_mode != 0) {
        if (isLong) callLongDelByConsensus(c, out);
        else callCandidateBasesByConsensus(c, out);
        return;
    }
    // The calling stage's filter keeps breakend-shaped candidates out; one that comes here yields nothing.
    if ((c.kind && !delShaped) || (delShaped && dist >= minSpan && !isLong)) return;
    if (isLong) {
        callLongDelByConsensus(c, out);
        return;
    }
    const uint32_t w0 = c.bnd_pos_max[0] - c.bnd_pos_min[0], w1 = c.bnd_pos_max[1] - c.bnd_pos_min[1];
    // In mode 0 a candidate whose breakends are both placed within min_sv_size is not called at
    // all unless indel_ignore_bnd is set. The widths are compared in 64 bits because they are
    // unsigned and the limit may not be.
    if (param.indel_ignore_bnd || (int64_t)std::max(w0, w1) > param.min_sv_size) {
        const int rc = callRegionBases(c.bnds[0].tid, std::min(c.bnd_pos_min[0], c.bnd_pos_min[1]),
                                       c.bnd_pos_max[1], out);
        if (rc != 0 && rc != 1) out.clear();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Clusters and shards

void splitRange(int maxSpan, int maxCount, const std::vector<int>& ends, const std::vector<int>& starts,
                const std::vector<int>& gaps, int s, int e, std::vector<int>& cuts) {
    // Cuts [s, e) until each part is a single item or is below both limits; the comparisons are
    // strict, so a part of exactly maxCount items is cut again. Each round handles the left part
    // by recursion and goes on with the right part in the loop.
    while (true) {
        if (e - s <= 1) return;
        if (ends[(size_t)e - 1] - starts[(size_t)s] < maxSpan && e - s < maxCount) return;
        // gaps[i] lies between items i and i + 1, and the smallest value marks the widest free
        // space. For four items with gaps -200, 300 and -900 the cut comes before item 3, giving
        // [0, 3) and [3, 4). As best runs from s to e - 2, neither side is ever empty, and so the
        // splitting ends. Equal gaps are cut at the first.
        int best = s;
        for (int i = s + 1; i <= e - 2; ++i)
            if (gaps[(size_t)i] < gaps[(size_t)best]) best = i;
        const int c = best + 1;
        cuts.push_back(c);
        splitRange(maxSpan, maxCount, ends, starts, gaps, s, c, cuts);
        s = c;
    }
}

namespace {

bool indelLike(const SVCandidate& c) {
    // The unsigned difference is cast to a signed type, so a second breakend that lies before the
    // first gives a negative gap and not a huge one.
    const int32_t gap = (int32_t)(c.bnds[1].pos - c.bnds[0].pos);
    return c.kind && c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].strand != c.bnds[1].strand &&
           (gap < c.len || gap < 100000);
}

// The range a candidate occupies when clusters are formed: both breakends for an indel, but only
// the first for anything else, since the second may be far away or on another contig.
void extent(const SVCandidate& c, uint32_t& s, uint32_t& e) {
    if (indelLike(c)) {
        s = std::min(c.bnd_pos_min[0], c.bnd_pos_min[1]);
        e = std::max(c.bnd_pos_max[0], c.bnd_pos_max[1]);
    } else {
        s = c.bnd_pos_min[0];
        e = c.bnd_pos_max[0];
    }
}

}  // namespace

// Cuts a cluster that is too large at its widest gaps. ends[i] is the furthest padded end among
// items 0 to i, and starts[i] the nearest padded start among items i to n - 1. Their difference
// across a boundary therefore accounts for a long candidate that spans several later ones, which
// comparing neighbours alone would miss.
void SvCaller::splitCluster(const SvCluster_t& cluster, SvShard_t& parts) {
    const int n = (int)cluster.size();
    std::vector<int> ends((size_t)n), starts((size_t)n), gaps((size_t)std::max(n - 1, 0));
    int64_t runMax = INT64_MIN;
    for (int i = 0; i < n; ++i) {
        uint32_t s, e;
        extent(*cluster[(size_t)i], s, e);
        runMax = std::max<int64_t>(runMax, (int64_t)e + 500);
        ends[(size_t)i] = (int)runMax;
    }
    int64_t runMin = INT64_MAX;
    for (int i = n - 1; i >= 0; --i) {
        uint32_t s, e;
        extent(*cluster[(size_t)i], s, e);
        // Clamped at 0 for candidates within 500 bases of the contig start.
        runMin = std::min<int64_t>(runMin, s > 500 ? (int64_t)s - 500 : 0);
        starts[(size_t)i] = (int)runMin;
    }
    // Negative means free space. If everything up to i ends by 1000 and the rest starts at 3000,
    // the padded values are 1500 and 2500 and the gap is -1000. A positive value means the two
    // sides overlap.
    for (int i = 0; i + 1 < n; ++i) gaps[(size_t)i] = ends[(size_t)i] - starts[(size_t)i + 1];
    std::vector<int> cuts{0, n};
    splitRange((int)param->group_max_span, param->group_max_count, ends, starts, gaps, 0, n, cuts);
    // splitRange records cuts in the order it finds them, so they are sorted before neighbouring
    // pairs can be read as parts. An empty cluster gives the cuts 0 and 0, which the loop skips.
    std::sort(cuts.begin(), cuts.end());
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        if (cuts[k] == cuts[k + 1]) continue;
        parts.emplace_back(cluster.begin() + cuts[k], cluster.begin() + cuts[k + 1]);
    }
}

// Walks the candidate list once: nearby indels on one contig are collected in a running cluster,
// and longer deletions and breakends get clusters of their own. Afterwards consecutive clusters
// are packed into shards. The clusters hold pointers into *candidates, so that vector must not
// grow or be reordered while the shards are in use.
void SvCaller::clusterCandidates(std::deque<SvShard_t>& shards) {
    // recordType repeats both limits; change them in both places so that a candidate is grouped
    // and typed by the same boundaries.
    const int maxIndelGap = param->call_mode == 1 ? 2000 : 10000;
    const int maxLongDelGap = 120000;
    SvShard_t clusters;
    SvCluster_t running;
    int32_t rTid = -1;
    uint32_t rStart = 0, rEnd = 0;
    auto close = [&]() {
        if (running.empty()) return;
        if (running.size() > (size_t)param->group_max_count || rEnd - rStart > param->group_max_span)
            splitCluster(running, clusters);
        else
            clusters.push_back(running);
        running.clear();
    };
    for (SVCalledCandidate& c : *candidates) {
        if (!c.kind) continue;
        const int32_t gap = (int32_t)(c.bnds[1].pos - c.bnds[0].pos);
        const bool sameOpp = c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].strand != c.bnds[1].strand;
        // The second test admits insertions: when the inserted length exceeds the distance, the
        // candidate counts as an indel whatever the limit is.
        if (sameOpp && (gap < maxIndelGap || gap < c.len)) {
            uint32_t s, e;
            extent(c, s, e);
            if (running.empty()) {
                running.push_back(&c);
                rTid = c.bnds[0].tid;
                rStart = s;
                rEnd = e;
            } else if (c.bnds[0].tid == rTid && s < rEnd + 500 && rStart < e + 500) {
                running.push_back(&c);
                rStart = std::min(rStart, s);
                rEnd = std::max(rEnd, e);
            } else {
                close();
                running.push_back(&c);
                rTid = c.bnds[0].tid;
                rStart = s;
                rEnd = e;
            }
        } else if (sameOpp && gap < maxLongDelGap) {
            // The running cluster is pushed first so that the clusters keep the order of the
            // candidate list.
            if (!running.empty()) clusters.push_back(running);
            running.clear();
            clusters.push_back(SvCluster_t{&c});
        } else if (!param->ignore_bnd) {
            clusters.push_back(SvCluster_t{&c});
        }
    }
    close();
    SvShard_t shard;
    int32_t sTid = -1;
    uint32_t sPos = 0;
    for (SvCluster_t& cl : clusters) {
        const SVCalledCandidate& f = *cl.front();
        if (shard.empty()) {
            sTid = f.bnds[0].tid;
            sPos = f.bnds[0].pos;
        } else if (f.bnds[0].tid != sTid || (uint64_t)f.bnds[0].pos > (uint64_t)sPos + param->group_shard_size) {
            shards.push_back(std::move(shard));
            shard.clear();
            sTid = f.bnds[0].tid;
            sPos = f.bnds[0].pos;
        }
        shard.push_back(std::move(cl));
    }
    if (!shard.empty()) shards.push_back(std::move(shard));
}

// ---------------------------------------------------------------------------------------------------------------
// Records

int SvCaller::recordType(const SVCalledCandidate& sv, int& size) const {
    const int maxIndelGap = param->call_mode == 1 ? 2000 : 10000;
    const int maxLongDelGap = 120000;
    int type = SIG_BND;
    size = 0;
    if (sv.bnds[0].tid != sv.bnds[1].tid || sv.bnds[0].strand == sv.bnds[1].strand || sv.consensuses.empty())
        return type;
    const int64_t gap = (int32_t)(sv.bnds[1].pos - sv.bnds[0].pos);
    bool first = true;
    for (const std::string& s : sv.consensuses) {
        const int64_t L = (int64_t)s.size();
        if (L > gap) {
            if (first || L - gap > size) {
                size = (int)(L - gap);
                type = SV_INS;
                first = false;
            }
        } else if (gap < maxIndelGap) {
            if (first || gap - L > size) {
                size = (int)(gap - L);
                type = SV_DEL;
                first = false;
            }
        } else if (gap < maxLongDelGap) {
            size = (int)(gap - L);
            // saveRecord writes this type as DEL, like SV_DEL.
            type = 6;
            first = false;
        }
    }
    return type;
}

// Checks, genotypes and writes one call. Every reason to drop it is tested before the contig
// section is switched, so a dropped call leaves the writer untouched. The calls must arrive
// grouped by contig, because a section is closed as soon as another contig appears.
void SvCaller::saveRecord(VCFWriter& writer, const SVCalledCandidate& sv) {
    if (!sv.kind) return;
    if (param->debug > 1) {
        fputs("Save record : ", stderr);
        sv.print(stderr, *contigs);
        fputc('\n', stderr);
    }
    int size = 0;
    const int type = recordType(sv, size);
    // A breakend has size 0 by definition, so the minimum size applies only to the other types.
    if (type != SIG_BND && size < param->min_sv_size) return;
    // alleleDepths[0] belongs to the reference allele and entry i + 1 to consensus i, hence the
    // one extra entry.
    if (sv.consensuses.empty() || sv.alleleDepths.size() != sv.consensuses.size() + 1) return;
    for (const std::string& s : sv.consensuses) assemblerCheck(!s.empty(), "!sv.consensuses[ic].empty()");
    int64_t sum = 0;
    for (int32_t d : sv.alleleDepths) sum += d;
    // Keeps the division below defined when no read supports any allele; the frequencies are then
    // 0.
    if (sum == 0) sum = 1;
    std::vector<double> af;
    double maxAf = 0;
    std::vector<std::pair<double, int>> passing;
    // Holds the alleles frequent enough for the genotype, the reference included, while af and
    // maxAf cover only the alternate ones. Depths of 12 and 8 give 0.6 for the reference and an AF
    // of 0.4.
    for (size_t i = 0; i < sv.alleleDepths.size(); ++i) {
        const double f = (double)sv.alleleDepths[i] / (double)sum;
        if (i > 0) {
            af.push_back(f);
            maxAf = std::max(maxAf, f);
        }
        if (f >= param->min_af) passing.emplace_back(f, (int)i);
    }
    // After this test at least one alternate allele is in passing, so the genotype code never
    // meets an empty list.
    if (param->min_af > maxAf || (int64_t)param->min_dp > sum) return;
    int a0 = 0, a1 = 0;
    // A lone entry must be an alternate allele, so the call is homozygous for it. Depths of 1 and
    // 19 with min_af = 0.1 leave only allele 1 (0.95 against 0.05 for the reference) and give 1/1.
    if (passing.size() == 1) {
        a0 = a1 = passing[0].second;
    } else {
        std::stable_sort(passing.begin(), passing.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        // The smaller allele number comes first in the unphased genotype, so two passing alleles 0
        // and 1 are written 0/1.
        a0 = std::min(passing[0].second, passing[1].second);
        a1 = std::max(passing[0].second, passing[1].second);
    }
    const std::string& name0 = (*contigs)[(size_t)sv.bnds[0].tid].name;
    const std::string& name1 = (*contigs)[(size_t)sv.bnds[1].tid].name;
    const uint32_t p0 = sv.bnds[0].pos, p1 = sv.bnds[1].pos;
    const uint32_t len0 = (*contigs)[(size_t)sv.bnds[0].tid].length;
    // Gives an empty string for an empty range, for one that runs past the contig end and for a
    // failed fetch; the caller then drops the record.
    auto fetch = [&](uint32_t s, uint32_t e) {
        std::string out;
        if (e <= s || e > len0) return out;
        std::vector<char> buf((size_t)(e - s) + 1, 0);
        if (reference->fetch(name0.c_str(), s, e, buf.data()) < 0) return std::string();
        out.assign(buf.data(), (size_t)(e - s));
        for (char& ch : out) ch = (char)toupper((unsigned char)ch);
        return out;
    };
    std::string refText, alts, svlen;
    uint32_t endPos = 0;
    // An insertion whose breakends coincide or cross has no reference bases between them to serve
    // as REF, so it takes the breakend notation as well.
    const bool breakendForm = type == SIG_BND || (type == SV_INS && p0 >= p1);
    std::vector<int> svlens;
    if (!breakendForm) {
        // A deletion whose breakends coincide has no reference allele to write.
        if (p1 <= p0) return;
        refText = fetch(p0, p1);
        if (refText.empty()) return;
        // Each consensus replaces the whole of [p0, p1), so the length change is a plain
        // difference. With p0 = 1000, p1 = 1101 and a consensus of one base, REF has 101 bases,
        // SVLEN is -100, the position is 1001 and END is 1101.
        for (size_t i = 0; i < sv.consensuses.size(); ++i) {
            if (i) alts += ',';
            alts += sv.consensuses[i];
            svlens.push_back((int)sv.consensuses[i].size() - (int)refText.size());
        }
        endPos = p0 + (uint32_t)refText.size();
    } else {
        // In VCF breakend notation the bracket gives the direction of the mate. The strand of the
        // first breakend decides whether the reference base stands before the inserted bases and
        // the mate or after them.
        const char B = sv.bnds[1].strand ? ']' : '[';
        const std::string mate = name1 + ":" + std::to_string(p1);
        if (sv.bnds[0].strand) {
            // No base before the first position of a contig: the record cannot be written.
            if (p0 == 0) return;
            refText = fetch(p0 - 1, p0);
        } else {
            refText = fetch(p0, p0 + 1);
        }
        if (refText.empty()) return;
        for (size_t i = 0; i < sv.consensuses.size(); ++i) {
            if (i) alts += ',';
            if (sv.bnds[0].strand) alts += refText + sv.consensuses[i] + B + mate + B;
            else alts += B + mate + B + sv.consensuses[i] + refText;
            svlens.push_back((int)sv.consensuses[i].size() - 1);
        }
        endPos = p0 + 1;
    }
    // Sections are opened lazily, so a contig without a written record gets none. Ending one
    // yields its index part, which is handed to the writer's index and cleared here. call() has to
    // end the last section itself, since no later record does so.
    if (currentContig != sv.bnds[0].tid) {
        if (currentContig >= 0) {
            VCFWriter::Result res;
            writer.endContig(res);
            if (res.ci && writer.getIndex()) {
                writer.getIndex()->addContigIndex(res.ci);
                res.ci = nullptr;
            }
        }
        writer.beginContig(name0.c_str());
        currentContig = sv.bnds[0].tid;
    }
    const char* typeText = type == SV_INS ? "INS" : type == SIG_BND ? "BND" : "DEL";
    // The haplotype, counted from 0, that carries allele a, or -1 if there is none. With two
    // haplotypes it is the last one listed. With three, entry 0 is passed over and the others move
    // down by one: the list {0, 2} gives 1 and {0} gives -1.
    auto h = [&](int a) -> int {
        if ((size_t)a >= sv.alleleHaplotypes.size() || sv.alleleHaplotypes[(size_t)a].empty()) return -1;
        const auto& l = sv.alleleHaplotypes[(size_t)a];
        if (sv.haplotypeCount == 2) return l.back();
        for (size_t i = l.size(); i-- > 0;)
            if (l[i] >= 1) return l[i] - 1;
        return -1;
    };
    const bool phased = (sv.haplotypeCount == 2 || sv.haplotypeCount == 3) && h(a0) >= 0 && h(a1) >= 0;
    std::string line;
    // Holds only short numeric fields. Alleles, depth lists and the phase ID have no length limit
    // and are appended to the string directly.
    char buf[64];
    line.reserve(refText.size() + alts.size() + 256);
    line += name0;
    snprintf(buf, sizeof buf, "\t%u\t.\t", p0 + 1);
    line += buf;
    line += refText + "\t" + alts + "\t60\t.\tSVTYPE=" + typeText + ";SVLEN=";
    for (size_t i = 0; i < svlens.size(); ++i) line += (i ? "," : "") + std::to_string(svlens[i]);
    line += ";AF=";
    for (size_t i = 0; i < af.size(); ++i) {
        snprintf(buf, sizeof buf, i ? ",%.3f" : "%.3f", af[i]);
        line += buf;
    }
    snprintf(buf, sizeof buf, ";END=%u", endPos);
    line += buf;
    if (param->debug != 0) {
        snprintf(buf, sizeof buf, ";CID=%u;RID=%u", (unsigned)sv.clusterId, (unsigned)sv.candidateIndex);
        line += buf;
    }
    line += phased ? "\tGT:AD:PID:PGT\t" : "\tGT:AD\t";
    snprintf(buf, sizeof buf, "%d/%d:", a0, a1);
    line += buf;
    for (size_t i = 0; i < sv.alleleDepths.size(); ++i) line += (i ? "," : "") + std::to_string(sv.alleleDepths[i]);
    if (phased) {
        // PGT lists the allele on haplotype 0 first. For the genotype 0/1 with allele 0 on
        // haplotype 1, the field reads 1|0.
        const bool first = h(a0) == 0;
        snprintf(buf, sizeof buf, ":%d|%d", first ? a0 : a1, first ? a1 : a0);
        line += ":" + sv.phaseId + buf;
    }
    line += '\n';
    VCFWriter::RecordScope scope(&writer, p0, p0);
    scope.printf("%s", line.c_str());
}

// ---------------------------------------------------------------------------------------------------------------
// SvCaller


void SvCaller::callShard(int s, SvShard_t& clusters, std::deque<SVCalledCandidate>& out) {
    Engine engine(this);
    out.clear();
    const int debug = param->debug;
    const auto t0 = std::chrono::steady_clock::now();
    if (debug) fprintf(stderr, "Call sv cluster shard %d (%d) begin, peakmem=%d:\n", s, (int)clusters.size(), peakMiB());
    std::deque<SVCalledCandidate> calls, one;
    for (size_t i = 0; i < clusters.size(); ++i) {
        SvCluster_t& cl = clusters[i];
        // Shard 3, cluster 12 becomes 30012. The numbers stay unique as long as a shard has fewer
        // than 10000 clusters; they appear in the debug lines and in the CID field.
        const int cid = s * 10000 + (int)i;
        if (debug) fprintf(stderr, "Call sv cluster %d (%d) begin, peakmem=%d:\n", cid, (int)cl.size(), peakMiB());
        if (debug > 1)
            for (const SVCalledCandidate* c : cl) {
                c->print(stderr, *contigs);
                fputc('\n', stderr);
            }
        SvCluster_t regional, single;
        for (SVCalledCandidate* c : cl) {
            // Candidates without a kind and indels shorter than the larger of their own length and
            // max_sv_size can be called together as a region. The rest are called one at a time.
            const int32_t dist = (int32_t)(c->bnds[1].pos - c->bnds[0].pos);
            const bool reg = !c->kind || (c->bnds[0].tid == c->bnds[1].tid && c->bnds[0].strand != c->bnds[1].strand &&
                                          dist < std::max(c->len, (int32_t)param->max_sv_size));
            (reg ? regional : single).push_back(c);
        }
        calls.clear();
        int k = 0;
        auto take = [&](int number) {
            for (SVCalledCandidate& r : one) {
                r.candidateIndex = number;
                calls.push_back(std::move(r));
            }
            one.clear();
        };
        // A single regional candidate needs no joint call. Two or more are first called as one
        // region: 0 keeps that result, 1 accepts that nothing is called, and any other code falls
        // back to calling each on its own, numbered by k.
        if (regional.size() == 1) {
            engine.callSingleCanidate(*regional[0], one);
            take(0);
            k = 1;
        } else if (regional.size() >= 2) {
            // The region spans the breakend ranges of all members. The contig of the first one
            // serves for all because clusterCandidates never mixes contigs in a running cluster.
            uint32_t lo = regional[0]->bnds[0].pos, hi = lo;
            for (const SVCalledCandidate* c : regional) {
                lo = std::min({lo, c->bnd_pos_min[0], c->bnd_pos_min[1]});
                hi = std::max({hi, c->bnd_pos_max[0], c->bnd_pos_max[1]});
            }
            const int rc = engine.callRegionBases(regional[0]->bnds[0].tid, lo, hi, one);
            if (rc == 0) {
                take(0);
                k = 1;
            } else if (rc != 1) {
                for (const SVCalledCandidate* c : regional) {
                    engine.callSingleCanidate(*c, one);
                    take(k++);
                }
            }
            one.clear();
        }
        for (const SVCalledCandidate* c : single) {
            engine.callSingleCanidate(*c, one);
            take(k++);
        }
        for (SVCalledCandidate& r : calls) r.clusterId = cid;
        // Done after every cluster, not at the end of the shard, so that fetched reads and
        // alignment storage do not pile up over a long shard.
        engine.releaseFetched();
        lrsv::releaseAlignmentStorage();
        if (debug) fprintf(stderr, "Call sv cluster %d (%d) end, peakmem=%d:\n", cid, (int)cl.size(), peakMiB());
        for (SVCalledCandidate& r : calls) out.push_back(std::move(r));
    }
    if (debug)
        fprintf(stderr, "Call sv cluster shard %d (%d) end, runtime:%.3fs peakmem=%d\n", s, (int)clusters.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), peakMiB());
}

// Writes the header, forms the shards, calls them on the pool or in this thread, and saves the
// sorted result. The contigs, INFO and FORMAT fields and samples have to be set before
// writeHeader, and the records follow from this thread alone.
void SvCaller::call() {
    VCFWriter writer("SvCaller");
    writer.open(output);
    if (writer.getIndex()) writer.getIndex()->setContigs(*contigs);
    header->setContigs(*contigs, nullptr);
    header->addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
    header->addInfo("SVLEN", "A", "Integer", "\"Difference in length between REF and ALT alleles\"");
    header->addInfo("AF", "A", "Float", "\"Allele Frequency\"");
    header->addInfo("END", "1", "Integer", "\"End position on CHROM\"");
    if (reads)
        for (const char* s : reads->samples()) header->addSample(s);
    header->addStandardFormat("GT");
    header->addStandardFormat("AD");
    header->addFormat("PID", "1", "String",
                      "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                      "samples) connects records within a phasing group\"");
    header->addFormat("PGT", "1", "String",
                      "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                      "relation to one another\"");
    writer.writeHeader(*header);
    fprintf(stderr, "Cluster candidates ...\n");
    std::deque<SvShard_t> shards;
    clusterCandidates(shards);
    fprintf(stderr, "Total %d candidates, %d Clusters shards\n", (int)candidates->size(), (int)shards.size());
    if (param->debug) {
        for (size_t s = 0; s < shards.size(); ++s) {
            fprintf(stderr, "Candiates shard %d contains %d clusters :\n", (int)s, (int)shards[s].size());
            for (size_t i = 0; i < shards[s].size(); ++i) {
                fprintf(stderr, "Candiates cluster %d-%d contains %d candidates :\n", (int)s, (int)i,
                        (int)shards[s][i].size());
                for (const SVCalledCandidate* c : shards[s][i]) {
                    c->print(stderr, *contigs);
                    fputc('\n', stderr);
                }
            }
        }
    }
    fprintf(stderr, "Calling candidates ...\n");
    std::deque<SVCalledCandidate> result;
    const bool serial = !pool || pool->thread_count() <= 1;
    if (serial) {
        std::set<int> only;
        // The environment variable dbgshard limits a serial run to the listed shards; "3,17" calls
        // only those two. It is not read when the pool is used.
        const char* dbg = getenv("dbgshard");
        if (dbg)
            for (const std::string& x : splitByChar(dbg, ',')) only.insert((int)strtol(x.c_str(), nullptr, 10));
        for (size_t s = 0; s < shards.size(); ++s) {
            if (dbg && !only.count((int)s)) continue;
            if (s != 0 && s % 100 == 0) fprintf(stderr, "Call candiate shard %d, called %d\n", (int)s, (int)result.size());
            std::deque<SVCalledCandidate> part;
            callShard((int)s, shards[s], part);
            for (SVCalledCandidate& r : part) result.push_back(std::move(r));
        }
    } else {
        // Sized before any task starts. Each task writes only its own element, so no lock is
        // needed, and reading the elements by index restores the shard order.
        std::vector<std::deque<SVCalledCandidate>> parts(shards.size());
        std::vector<std::future<void>> futures;
        futures.reserve(shards.size());
        for (size_t s = 0; s < shards.size(); ++s)
            futures.push_back(pool->submit([this, &shards, &parts, s] {
                callShard((int)s, shards[s], parts[s]);
                // A shard's engine frees its read caches, fetched reads and alignments when it ends; the
                // allocator keeps the freed pages of every thread's arena otherwise, and eight threads' arenas
                // add up to tens of megabytes.
                releaseFreeHeapPages();
            }));
        // The tasks refer to the local shards and parts, so every one must have finished before
        // this function can be left. That is why the exceptions are collected in a second loop: a
        // get() that threw in this one would destroy the vectors while other tasks still use them.
        for (size_t s = 0; s < shards.size(); ++s) {
            thread_coop::run(pool, 0);
            futures[s].wait();
        }
        for (std::future<void>& f : futures) f.get();
        for (auto& part : parts)
            for (SVCalledCandidate& r : part) result.push_back(std::move(r));
    }
    // Equal edges keep the shard order, so the file does not depend on the thread count.
    std::stable_sort(result.begin(), result.end(),
                     [](const SVCalledCandidate& a, const SVCalledCandidate& b) { return a < b; });
    {
        static TimerStats* const tSave = timer("SvCaller_save");
        ScopedTimer t(serial ? nullptr : tSave);
        for (const SVCalledCandidate& r : result) saveRecord(writer, r);
    }
    // Ends the section that the last saved record left open. When nothing was written,
    // currentContig is still -1 and there is no section to end.
    if (currentContig != -1) {
        VCFWriter::Result res;
        writer.endContig(res);
        if (res.ci && writer.getIndex()) {
            writer.getIndex()->addContigIndex(res.ci);
            res.ci = nullptr;
        }
    }
    writer.close();
}

// ---------------------------------------------------------------------------------------------------------------
// The calling stage of the algo

void LongReadSV::runCallingStage() {
    if (param.stage == 2) {
        fprintf(stderr, "Loading candidate ... ");
        loadCandidates(candidate);
        fprintf(stderr, " %d candidates\n", (int)candidates.size());
    }
    fprintf(stderr, "Filtering candidates ... ");
    std::deque<SVCandidate> kept;
    std::map<int, int> longNames;
    for (SVCandidate& c : candidates) {
        // Only unfiltered candidates on one contig with opposite strands go on, so breakends and
        // strand-changing events end here.
        if (!c.kind || c.filter != 0 || c.bnds[0].tid != c.bnds[1].tid || c.bnds[0].strand == c.bnds[1].strand)
            continue;
        const int32_t dist = (int32_t)(c.bnds[1].pos - c.bnds[0].pos);
        int64_t size;
        // The net size decides. A distance of 10 with 310 inserted bases is an insertion of 300; a
        // distance of 5010 with 10 inserted bases is a deletion of 5000. The upper limit applies
        // to deletions only.
        if (c.len > dist) {
            size = (int64_t)c.len - dist;
        } else {
            if (dist >= param.long_del_max_span) continue;
            size = (int64_t)dist - c.len;
        }
        if (size < param.min_sv_size) continue;
        // A name such as chr22 passes with exactly 5 characters. Candidates on longer names are
        // counted for each contig, so that the user gets one warning for a contig instead of a
        // silent loss.
        if (strlen(contigs[(size_t)c.bnds[0].tid].name) > 5) {
            ++longNames[c.bnds[0].tid];
            continue;
        }
        kept.push_back(std::move(c));
    }
    candidates.swap(kept);
    fprintf(stderr, " %d candidates\n", (int)candidates.size());
    for (const auto& [tid, n] : longNames)
        fprintf(stderr, "%s: warning: %d candidates on contig %s are not called (contig names longer than 5 characters)\n",
                name.c_str(), n, contigs[(size_t)tid].name);
    const bool sideFiles = !candidate.empty();
    if (!model_path.empty()) {
        fprintf(stderr, "Apply model ... \n");
        // rows runs parallel to candidates, and the predictions are read back by index. Neither
        // may be reordered until the accepted candidates have been moved out.
        std::deque<CandidateModel::CandidateData> rows(candidates.size());
        for (size_t i = 0; i < candidates.size(); ++i) makeCandidateData(candidates[i], rows[i]);
        model.predict(rows, false);
        std::deque<SVCandidate> accepted;
        for (size_t i = 0; i < candidates.size(); ++i)
            if (rows[i].predict == 1) accepted.push_back(std::move(candidates[i]));
        candidates.swap(accepted);
        fprintf(stderr, " %d candidates\n", (int)candidates.size());
        if (sideFiles) saveCandidates(candidate + ".apply");
    }
    // Must be complete before the call, because the clusters keep pointers to its elements.
    std::vector<SVCalledCandidate> called;
    called.reserve(candidates.size());
    for (const SVCandidate& c : candidates) called.emplace_back(c);
    std::unique_ptr<VCFCache> bnd;
    if (!bnd_vcf.empty()) bnd = std::make_unique<VCFCache>(bnd_vcf);
    std::unique_ptr<HapBamWriter> hap;
    if (!bam_output.empty()) {
        const ReadFileHeader* input = ctx->reads->getHeader();
        BamHeaderSpec spec(input);
        hap = std::make_unique<HapBamWriter>(*input, spec, std::map<std::string, std::string>());
        hap->open(bam_output.c_str());
    }
    SvCaller caller;
    caller.param = &param;
    caller.pool = ctx->coop;
    caller.reference = ctx->reference;
    caller.reads = ctx->reads;
    caller.bndCache = bnd.get();
    caller.hapWriter = hap.get();
    caller.header = &header;
    caller.contigs = &contigs;
    caller.contigMap = &contig_ids;
    caller.candidates = &called;
    caller.output = output;
    FILE* caseFile = nullptr;
    // When the file cannot be opened the pointer stays null, and the engine then leaves out the
    // dump instead of failing the run.
    if (param.debug > 2) caseFile = fopen((output + ".case").c_str(), "w");
    caller.caseFile = caseFile;
    try {
        caller.call();
    } catch (...) {
        if (caseFile) fclose(caseFile);
        throw;
    }
    if (sideFiles && (param.stage == 2 || param.debug != 0)) {
        const std::string path = candidate + ".call";
        FILE* f = fopen(path.c_str(), "w");
        if (!f) {
            if (caseFile) fclose(caseFile);
            throw RuntimeError(name + ": Failed to open candidate call file " + path);
        }
        // Lists the candidates that were handed to the caller, after the filter and the model, and
        // not the calls made from them. Each line gets a closing column of 0.
        for (const SVCalledCandidate& c : called) {
            c.print(f, contigs);
            fputs("\t0\n", f);
        }
        if (fclose(f) != 0) throw RuntimeError(name + ": Failed to write candidate call file " + path);
    }
    if (hap) {
        // The writer holds its records in a heap ordered by position. INT_MAX lies beyond every
        // position, so this empties the heap before the file is closed.
        hap->flushBefore(INT_MAX);
        hap->close();
    }
    if (caseFile) fclose(caseFile);
}
