// Rank-sum and median-metrics annotators: statistics over the reads supporting each allele.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotators.h"
#include "algo/annotator/RawData.h"
#include "base/Stats.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VariantContext.h"

// Merges both samples into one (alt count, ref count) pair per distinct value, in ascending order
// as the map yields them. Alt {30,20} and ref {20,20,10} give (0,1), (1,2), (1,0). The order
// carries the ranks, since the values themselves are not passed on.
double computeRankSum(const int* mode, const std::vector<int>& alt, const std::vector<int>& ref) {
    std::map<int, std::pair<int, int>> ties;
    for (int v : alt) ++ties[v].first;
    for (int v : ref) ++ties[v].second;
    std::vector<std::pair<int, int>> groups;
    groups.reserve(ties.size());
    for (const auto& t : ties) groups.push_back(t.second);
    return rankSumZ(mode, (int)alt.size(), (int)ref.size(), groups);
}

namespace {

// Mapping quality 255 means "not available" in SAM, and 0 gives no confidence in the placement.
bool usableMapq(const Read* r) { return r->mapq >= 1 && r->mapq <= 254; }

// The read-position value of offset o in a read of n bases: distance from the nearer end.
int readPosValue(int o, int n) { return o < n / 2 ? o : n - 1 - o; }

// The lists differ in length: mq gets one entry per read used, while baseQ and readPos need a read
// offset at the site. The pileup path leaves clipping empty.
struct RankLists {
    std::vector<int> baseQ, mq, readPos, clipping;
};

// Both name tables and the enum below share one index order; the histograms are picked by the same
// index, so a change must be made in all of them.
const char* const kRawNames[3] = {"AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"};
const char* const kAsNames[3] = {"AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"};
enum { MQ_RAW = 0, POS_RAW = 1, BASEQ_RAW = 2 };

// The histograms of raw key i for one annotate() call: kept per thread, so that their lists keep their room.
ASKVRawData<int, int>* rankRawWork(int i) {
    // annotate() is const and keeps this scratch outside the object, so threads do not share it.
    // The next call on the same thread reuses it, so the user must empty it first.
    thread_local ASKVRawData<int, int> work[3] = {ASKVRawData<int, int>(kRawNames[0]),
                                                  ASKVRawData<int, int>(kRawNames[1]),
                                                  ASKVRawData<int, int>(kRawNames[2])};
    return &work[i];
}

}  // namespace

void RankSumAnnotator::addHeaderLines(VCFHeader& header) {
    for (int i = 0; i < 3; ++i) {
        // Swaps the requested per-allele keys to the form that fits the mode: raw histograms for
        // gVCF, final scores otherwise. A key that was not requested is not added. This precedes
        // the base call, which then sees the adjusted set.
        if (gvcf && infoKeys.erase(kAsNames[i])) infoKeys.insert(kRawNames[i]);
        if (!gvcf && infoKeys.erase(kRawNames[i])) infoKeys.insert(kAsNames[i]);
    }
    Annotator::addHeaderLines(header);
}

// Takes its data from one of three sources: reads with likelihoods, a plain pileup, or the raw
// histograms already stored in the record. The first two fill the ref and alt lists for the
// site-wide scores; reads and stored histograms also fill the per-allele ones. The end of the
// method then writes scores or raw text, depending on the mode.
void RankSumAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    // Without reads or a pileup, values already in the record are removed; with either of them the
    // record is left as it is.
    if (ctx.alleleTypes == 0) {
        if (ctx.reads || ctx.pileup) return;
        for (const char* k : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                              "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"})
            record.info.erase(k);
        return;
    }
    const int na = ctx.numAlleles();
    // ordinal maps an allele of the record to its place among the kept ones, and retained maps
    // back. With allele 2 of 4 dropped they are {0,1,-1,2} and {0,1,3}. Both live in the context's
    // scratch space, so nothing called from here may reuse these two slots.
    std::vector<int>& ordinal = ctx.intWork[0];
    std::vector<int>& retained = ctx.intWork[1];
    ordinal.assign((size_t)na, -1);
    retained.clear();
    for (int i = 0; i < na; ++i)
        if (!ctx.dropped(i)) {
            ordinal[i] = (int)retained.size();
            retained.push_back(i);
        }
    ASKVRawData<int, int>* raw[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i)
        if (hasInfo(kAsNames[i]) || hasInfo(kRawNames[i])) {
            raw[i] = rankRawWork(i);
            // Clearing before resizing drops the counts of the previous record. The lists are
            // indexed by ordinal, so only the first retained.size() of them receive counts.
            raw[i]->values.clear();
            raw[i]->values.resize((size_t)na);
        }
    RankLists refL, altL;
    long posSum = 0, posCount = 0, nbqSum = 0, nbqCount = 0;

    // Records one read's base at the site. k is the allele's ordinal, or -1 for a pileup read,
    // which then adds to no histogram. clip is null for pileup reads, whose qualities come from
    // the read itself.
    auto addSite = [&](const ReadClip* clip, const Read* r, int o, bool alt, int k) {
        const int n = r->len;
        int q = clip ? Read::clipGetQual(*clip, o) : r->getQuals()[o];
        RankLists& l = alt ? altL : refL;
        int rp = readPosValue(o, n);
        l.baseQ.push_back(q);
        l.readPos.push_back(rp);
        if (k >= 0) {
            if (raw[BASEQ_RAW]) ++raw[BASEQ_RAW]->values[(size_t)k][q];
            if (raw[POS_RAW]) ++raw[POS_RAW]->values[(size_t)k][rp];
        }
        if (alt) {
            // Covers up to five bases on each side, cut at the read ends: offset 2 in a read of
            // 100 takes offsets 0 to 7. Only alt reads contribute to NBQ, whereas the position
            // average below uses both groups.
            for (int x = std::max(0, o - 5); x <= std::min(n - 1, o + 5); ++x) {
                nbqSum += clip ? Read::clipGetQual(*clip, x) : r->getQuals()[x];
                ++nbqCount;
            }
        }
        posSum += rp;
        ++posCount;
    };

    if (ctx.reads) {
        for (size_t e = 0; e < ctx.reads->size(); ++e) {
            const ReadClip& clip = (*ctx.reads)[e];
            const Read* r = clip.read;
            if (!usableMapq(r) || !ctx.readLikelihoods) continue;
            const double* row = ctx.readRow(e);
            if (std::isnan(row[0])) continue;
            double margin;
            // Dropped alleles take part in the choice, and a read that fits one of them best is
            // then discarded rather than moved to its next best allele. A margin of exactly 0.2 is
            // also too small.
            int K = bestAllele(row, na, [](int) { return true; }, margin);
            if (K < 0 || margin <= 0.2 || ctx.dropped(K)) continue;
            bool alt = K != 0;
            int k = ordinal[K];
            Locus ws = r->pos, we = r->end;
            clipToFragment(r, ws, we);
            ReadBlock blk;
            r->initBlocks(blk, ws, we, BLOCK_MATCH | BLOCK_DEL);
            while (r->nextBlock(blk)) {
                if (blk.rstart <= ctx.pos && ctx.pos < blk.rend) {
                    // A deletion has no base at the site, so its qstart stands in. In a match
                    // block starting at reference 1000 and read offset 5, position 1010 gives
                    // offset 15.
                    int o = blk.kind == BLOCK_DEL ? blk.qstart : blk.qstart + (int)(ctx.pos - blk.rstart);
                    if (o >= 0 && o < r->len) addSite(&clip, r, o, alt, k);
                    break;
                }
            }
            RankLists& l = alt ? altL : refL;
            // Counts the bases outside the clip's range: length 100 with soff 5 and eoff 95 gives
            // 10. This and the mapping quality are recorded even if no offset was found at the
            // site.
            if (!ctx.pileup) l.clipping.push_back(r->len - (clip.eoff - clip.soff));
            l.mq.push_back(r->mapq);
            if (raw[MQ_RAW]) ++raw[MQ_RAW]->values[(size_t)k][r->mapq];
        }
    } else if (ctx.pileup) {
        char refBase = ctx.ref->bases[0];
        for (const Read* r : *ctx.pileup) {
            // Stopping here relies on the pileup being sorted by start position.
            if (r->pos > ctx.pos) break;
            if (r->end <= ctx.pos || !usableMapq(r)) continue;
            Locus ws = r->pos, we = r->end;
            clipToFragment(r, ws, we);
            int o;
            if (!readOffsetAt(r, ctx.pos, ws, we, o)) continue;
            if (r->getQuals()[o] < 6) continue;
            char b = r->getBases()[o];
            bool alt;
            if (b == refBase) {
                alt = false;
            } else {
                // Only single-base alts can match, so a read with any other base is ignored and
                // longer alleles get no support from a pileup.
                bool found = false;
                for (const Allele& a : *ctx.alts)
                    if (a.length == 1 && a.bases[0] == b) found = true;
                if (!found) continue;
                alt = true;
            }
            addSite(nullptr, r, o, alt, -1);
            (alt ? altL : refL).mq.push_back(r->mapq);
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            if (!raw[i]) continue;
            auto it = record.info.find(kRawNames[i]);
            // retained already has the form of an allele map: entry i is the record's index of
            // kept allele i. The stored text is merged before the erase below, which would
            // otherwise destroy it; gVCF mode writes the key again at the end.
            if (it != record.info.end() && !it->second.empty())
                raw[i]->accumulate(retained, it->second[0].data(), it->second[0].size());
        }
        for (int i = 0; i < 3; ++i) record.info.erase(kRawNames[i]);
    }

    const int* mode = &correctionMode;
    auto writeZ = [&](const char* key, const std::vector<int>& a, const std::vector<int>& r) {
        if (!hasInfo(key)) return;
        double z = computeRankSum(mode, a, r);
        // A score that is not a number leaves the key unset.
        if (!std::isnan(z)) setInfo(record, key, "%.3f", z);
    };
    writeZ("BaseQRankSum", altL.baseQ, refL.baseQ);
    writeZ("ClippingRankSum", altL.clipping, refL.clipping);
    writeZ("MQRankSum", altL.mq, refL.mq);
    writeZ("ReadPosRankSum", altL.readPos, refL.readPos);
    if (posCount) setInfo(record, "ReadPosEndDist", "%.3f", (double)posSum / (double)posCount);
    if (nbqCount) setInfo(record, "NBQ", "%.3f", (double)nbqSum / (double)nbqCount);

    if (!gvcf) {
        for (int i = 0; i < 3; ++i) {
            if (!raw[i] || raw[i]->values.empty() || retained.empty()) continue;
            std::vector<int> refList;
            // Expands the histogram back into a list, so 20 with count 3 becomes 20, 20, 20. List
            // 0 serves as the reference against which each kept alt is tested.
            for (const auto& e : raw[i]->values[0]) refList.insert(refList.end(), (size_t)e.second, e.first);
            for (size_t t = 1; t < retained.size(); ++t) {
                std::vector<int> altList;
                if (t < raw[i]->values.size())
                    for (const auto& e : raw[i]->values[t]) altList.insert(altList.end(), (size_t)e.second, e.first);
                // Unlike in writeZ, a result that is not a number is not skipped, so there is one
                // call per kept alt, in allele order.
                setInfo(record, kAsNames[i], "%.3f", computeRankSum(mode, altList, refList));
            }
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            if (!raw[i]) continue;
            std::string key, value;
            if (raw[i]->format(key, value)) setInfo(record, kRawNames[i], "%s", value.c_str());
        }
    }
}

namespace {

// Median of an int list: the middle value, or for an even count the rounded-up mean of the two middle ones.
int medianOf(std::vector<int>& v) {
    // An allele without reads yields 0 rather than no value. For two entries, 30 and 31, the
    // result is 31.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    if (n % 2) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2] + 1) / 2;
}

// The read offset of the site, or -1: aligned or deleted at pos, or reached by a soft clip.
int siteOffset(const Read* r, Locus pos) {
    // rp follows the reference and q the read; each operation advances the one it consumes. Hard
    // clips and padding advance neither.
    int64_t rp = r->pos, q = 0;
    for (int i = 0; i < r->n_cigar; ++i) {
        uint32_t op = cigar_op(r->cigar[i]), len = cigar_oplen(r->cigar[i]);
        switch (op) {
            case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF:
                if ((int64_t)pos >= rp && (int64_t)pos < rp + len) return (int)(q + ((int64_t)pos - rp));
                rp += len;
                q += len;
                break;
            case BAM_CDEL:
                // No base is aligned here, so the result is the offset of the first base after the
                // deletion.
                if ((int64_t)pos >= rp && (int64_t)pos < rp + len) return (int)q;
                rp += len;
                break;
            case BAM_CREF_SKIP:
                // A site inside the skip matches no later operation, so the result is -1.
                rp += len;
                break;
            case BAM_CINS:
                q += len;
                break;
            case BAM_CSOFT_CLIP:
                // A leading clip is projected leftwards from the alignment start, other clips
                // rightwards from the current reference position. For 10S90M starting at 1000,
                // site 995 gives 0 + 10 - 5 = 5.
                if (i == 0 || (i == 1 && cigar_op(r->cigar[0]) == BAM_CHARD_CLIP)) {
                    if ((int64_t)pos < rp && rp - (int64_t)pos <= (int64_t)len) return (int)(q + len - (rp - pos));
                } else if ((int64_t)pos >= rp && (int64_t)pos < rp + len) {
                    return (int)(q + ((int64_t)pos - rp));
                }
                q += len;
                break;
            default:
                break;
        }
    }
    return -1;
}

}  // namespace

// Makes one pass over the reads per sample, sorts them by best allele and writes medians. The
// lists fill in stages: fragment length for every assigned read, mapping quality for alt reads,
// and base quality and position only for alt reads with a base at the site. A read that leaves
// early keeps its earlier entries.
void MedianMetricsAnnotator::annotate(VariantContext& record, AnnotationContext& ctx) const {
    if (!ctx.reads) return;
    const int na = ctx.numAlleles();
    std::vector<std::vector<int>> frl(na), mmq(na), mbq(na), mpos(na);
    for (size_t s = 0; s < ctx.samples->size(); ++s) {
        int sampleId = (*ctx.sampleIds)[s];
        for (size_t e = 0; e < ctx.reads->size(); ++e) {
            const Read* r = (*ctx.reads)[e].read;
            if (readSampleNumber(r) != sampleId || !usableMapq(r) || !ctx.readLikelihoods) continue;
            const double* row = ctx.readRow(e);
            if (std::isnan(row[0])) continue;
            double margin;
            // Dropped alleles are excluded before the choice, so a read is assigned to its best
            // kept allele, unlike in the rank-sum annotator.
            int K = bestAllele(row, na, [&](int i) { return !ctx.dropped(i); }, margin);
            if (K < 0 || margin <= 0.2) continue;
            // The template length is signed in SAM, with opposite signs for the two mates, so its
            // magnitude is used.
            frl[K].push_back(std::abs(r->isize));
            if (K == 0) continue;
            mmq[K].push_back(r->mapq);
            if (!(ctx.pos < r->end)) continue;
            int o = siteOffset(r, ctx.pos);
            if (o < 0 || o >= r->len) continue;
            // The block that holds the offset; a deletion there adds nothing more.
            int64_t rem = o;
            bool inDeletion = false;
            for (int i = 0; i < r->n_cigar; ++i) {
                uint32_t op = cigar_op(r->cigar[i]), len = cigar_oplen(r->cigar[i]);
                if (op == BAM_CHARD_CLIP || op == BAM_CPAD || op == BAM_CREF_SKIP) continue;
                if ((int64_t)len > rem) {
                    inDeletion = op == BAM_CDEL;
                    break;
                }
                rem -= len;
            }
            if (inDeletion) continue;
            mbq[K].push_back(r->getQuals()[o]);
            // d adds matched and deleted lengths up to offset o, while insertions and soft clips
            // only advance q. L adds matched and soft-clipped lengths. For 10M5I85M and o = 40, d
            // = 10 + 25 = 35 and L = 95, so the value is min(35, 59) = 35.
            int64_t d = 0, q = 0, L = 0;
            for (int i = 0; i < r->n_cigar; ++i) {
                uint32_t op = cigar_op(r->cigar[i]), len = cigar_oplen(r->cigar[i]);
                bool match = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
                if (match || op == BAM_CSOFT_CLIP) L += len;
                if (q < o) {
                    if (match) {
                        d += std::min<int64_t>(len, o - q);
                        q += len;
                    } else if (op == BAM_CDEL) {
                        d += len;
                    } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                        q += len;
                    }
                }
            }
            mpos[K].push_back((int)std::min<int64_t>(d, L - d - 1));
        }
        const std::string& name = (*ctx.samples)[s];
        for (int K = 0; K < na; ++K) {
            if (ctx.dropped(K)) continue;
            // Fragment length includes the reference allele; the other three keys start at the
            // first alt, because reference reads never reach their lists.
            setFormat(record, name, "MFRL", "%d", medianOf(frl[K]));
            if (K > 0) {
                setFormat(record, name, "MBQ", "%d", medianOf(mbq[K]));
                setFormat(record, name, "MPOS", "%d", medianOf(mpos[K]));
                setFormat(record, name, "MMQ", "%d", medianOf(mmq[K]));
            }
        }
        // The lists are shared by all samples, so without this the next sample would include these
        // reads.
        for (auto* lists : {&frl, &mmq, &mbq, &mpos})
            for (auto& l : *lists) l.clear();
    }
}
