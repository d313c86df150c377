// The paired consensus stage of a UMI family, the indel agreement of two mates, the realignment of a consensus
// record against the reference window, and the shapes of the records a family writes.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/assembler/SWPairwiseAlignment.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/umi/ReadPairRealign.h"
#include "algo/umi/SoftClipProjection.h"
#include "algo/umi/UMIConsensusCaller.h"
#include "algo/umi/UmiContext.h"
#include "algo/umi/UmiReadUtil.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

bool skipOverlap() {
    // Read once per process: the presence of the variable counts, whatever its value, and a later
    // change of the environment has no effect.
    static const bool on = getenv("skip_overlap_consensus") != nullptr;
    return on;
}

struct IndelEntry {
    uint32_t op;
    uint32_t len;
};

}  // namespace

// Walks one mate and records its indels inside the common reference span, then walks the other and
// strikes off those it finds with the same position, operation and length. An indel without a
// partner on either side makes the mates disagree. With 10M2D20M at 100 the deletion is recorded
// at 110; a mate 5M2D20M at 105 strikes it off and the result is true, while a mate 30M at 105
// leaves it and the result is false.
bool matesAgreeOnIndels(const Read* a, const Read* b) {
    const Read* F = a;
    const Read* R = b;
    if (!(b->flag & 0x10) && (a->flag & 0x10)) std::swap(F, R);
    const uint32_t lo = std::max(F->pos, R->pos), hi = std::min(F->end, R->end);
    if (hi <= lo) return true;
    int fLead = 0, fTrail = 0, rLead = 0, rTrail = 0;
    F->getSoftClips(fLead, fTrail);
    R->getSoftClips(rLead, rTrail);
    auto cigarOf = [](const Read* r, const uint32_t*& c, int& n) {
        c = nullptr;
        n = 0;
        if (dynamic_cast<const BAMRead*>(r)) {
            c = r->cigar;
            n = r->n_cigar;
        }
    };
    // Whether an indel of the walked read at p lies in the overlap; other = the mate.
    auto insertionCounts = [&](int64_t p, const Read* other, int otherLead, int otherTrail) {
        // An insertion takes no reference, so one on the border of the overlap may be visible in
        // one mate alone. It counts there when the other mate starts or ends at that position with
        // a soft clip, since the clipped bases may be the inserted ones.
        return (lo < p && p < hi) || (p == lo && p == other->pos && otherLead > 0) ||
               (p == hi && p == other->end && otherTrail > 0);
    };
    std::map<int64_t, IndelEntry> recorded;
    const uint32_t* c;
    int n;
    cigarOf(F, c, n);
    int64_t p = F->pos;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(c[i]), len = cigar_oplen(c[i]);
        if (op == BAM_CINS) {
            if (insertionCounts(p, R, rLead, rTrail)) recorded[p] = {op, len};
        } else if (op == BAM_CDEL) {
            // A deletion counts as soon as a single position of [p, p + len) lies in [lo, hi), so
            // one cut by the border must still match in full.
            if (p < hi && lo < p + len) recorded[p] = {op, len};
            p += len;
        } else if (cigar_consumes_ref(op)) {
            p += len;
        }
    }
    cigarOf(R, c, n);
    p = R->pos;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(c[i]), len = cigar_oplen(c[i]);
        bool check = false;
        if (op == BAM_CINS)
            check = insertionCounts(p, F, fLead, fTrail);
        else if (op == BAM_CDEL)
            check = p < hi && lo < p + len;
        if (check) {
            auto it = recorded.find(p);
            if (it == recorded.end() || it->second.op != op || it->second.len != len) return false;
            recorded.erase(it);
        }
        if (cigar_consumes_ref(op)) p += len;
    }
    return recorded.empty();
}

// ---- realignment -----------------------------------------------------------------------------------------------

namespace {

// Scratch of realignToReference, kept for reuse. scoring holds a pointer to matrix, so a copied or
// moved workspace would score through the matrix of the old one; it must stay in place.
struct RealignWorkspace {
    SMITHWATERMAN::Parameters scoring{2, -8, -12, -2};
    int32_t matrix[25];
    SMITHWATERMAN::SWPairwiseAlignment clip{SMITHWATERMAN::CLIP_OVERHANGS};
    SMITHWATERMAN::SWPairwiseAlignment local{SMITHWATERMAN::LOCAL};
    Cigar cigar;
    std::vector<char> bases;
    std::vector<uint32_t> ops[2];

    RealignWorkspace() {
        // Equal indexes score 2, two different letters -8, and the fifth index, past the four
        // letters of the alphabet, -2 against the others. So matrix[0] is 2, matrix[1] is -8 and
        // matrix[4] is -2.
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j) matrix[i * 5 + j] = i == j ? 2 : (i == 4 || j == 4) ? -2 : -8;
        scoring.setAlphabet("ACGT");
        scoring.w_matrix = matrix;
    }
};

RealignWorkspace& realignWorkspace() {
    static thread_local RealignWorkspace w;
    return w;
}

// Replaces the CIGAR of b (the data block grows when the new one is longer).
void replaceCigar(bam1_t* b, const std::vector<uint32_t>& ops) {
    const size_t head = (size_t)b->core.l_qname + b->l_extranul;
    const size_t oldLen = 4 * (size_t)b->core.n_cigar, newLen = 4 * ops.size();
    const size_t tail = (size_t)b->data_len - head - oldLen;
    const size_t need = head + newLen + tail;
    if (need > (size_t)b->m_data && bam_realloc_data(b, need) < 0) throw std::bad_alloc();
    // The tail moves before the new CIGAR is written, since a longer one would overwrite the
    // bases: from one operation to three the tail shifts by 8 bytes. The two ranges can overlap,
    // hence memmove. Position, end and bin are left for the caller to update.
    memmove(b->data + head + newLen, b->data + head + oldLen, tail);
    if (newLen) memcpy(b->data + head, ops.data(), newLen);
    b->data_len = (int32_t)need;
    b->core.n_cigar = (uint16_t)ops.size();
}

void pushMerged(std::vector<uint32_t>& v, uint32_t op, uint32_t len) {
    if (len == 0) return;
    // The length sits above the four operation bits, so adding len << 4 lengthens the last
    // operation and keeps its code: 5S followed by 3S becomes 8S.
    if (!v.empty() && cigar_op(v.back()) == op)
        v.back() += len << 4;
    else
        v.push_back(len << 4 | op);
}

}  // namespace

// Aligns the bases of b anew to the reference between start and end, cut to the loaded window, and
// replaces its CIGAR and position. If there is nothing to align, or no usable alignment comes out,
// b keeps the alignment it had.
void UmiContext::realignToReference(bam1_t* b, int start, int end) {
    const int64_t s = std::max<int64_t>(start, refStart), e = std::min<int64_t>(end, refEnd);
    const int len = b->core.l_qseq;
    if (e <= s || len <= 0 || refBases.empty()) return;
    RealignWorkspace& w = realignWorkspace();
    w.bases.assign((size_t)len + 1, 0);
    bam_seq_decode(len, bam_get_seq(b), w.bases.data(), 0);
    const char* ref = refBases.data() + (s - refStart);
    int offset[2] = {0, 0}, aligned[2] = {0, 0};
    // Both attempts share w.cigar, so the operations are copied into ops[k] before the next one
    // runs.
    auto attempt = [&](int k, SMITHWATERMAN::SWPairwiseAlignment& aligner) {
        SMITHWATERMAN::SWPairwiseAlignmentResult result(&w.cigar);
        result.reset();
        aligner.align(result, ref, (int)(e - s), w.bases.data(), len, w.scoring);
        int o = result.alignmentOffset;
        std::vector<uint32_t> raw;
        for (size_t i = 0; i < w.cigar.size(); ++i) raw.push_back(w.cigar[i]);
        // An insertion at either end has aligned bases on one side at most and is written as a
        // soft clip; the length bits stay.
        if (!raw.empty() && cigar_op(raw.front()) == BAM_CINS) raw.front() = (raw.front() & ~0xfu) | BAM_CSOFT_CLIP;
        if (raw.size() > 1 && cigar_op(raw.back()) == BAM_CINS) raw.back() = (raw.back() & ~0xfu) | BAM_CSOFT_CLIP;
        if (raw.size() >= 3) {
            if (cigar_op(raw[0]) == BAM_CSOFT_CLIP && cigar_op(raw[1]) == BAM_CDEL) {
                // A deletion beside an outer clip has no aligned base on that side and is removed.
                // At the front the start must move past it: offset 10 with 5S3D40M becomes offset
                // 13 with 5S40M. At the back the start is unaffected.
                o += (int)cigar_oplen(raw[1]);
                raw.erase(raw.begin() + 1);
            }
            const size_t m = raw.size();
            if (m >= 3 && cigar_op(raw[m - 1]) == BAM_CSOFT_CLIP && cigar_op(raw[m - 2]) == BAM_CDEL)
                raw.erase(raw.begin() + (ptrdiff_t)(m - 2));
        }
        std::vector<uint32_t>& ops = w.ops[k];
        ops.clear();
        for (uint32_t c : raw) pushMerged(ops, cigar_op(c), cigar_oplen(c));
        int count = 0;
        for (uint32_t c : ops)
            if (cigar_op(c) == BAM_CMATCH || cigar_op(c) == BAM_CEQUAL || cigar_op(c) == BAM_CDIFF)
                count += (int)cigar_oplen(c);
        offset[k] = o;
        aligned[k] = count;
    };
    attempt(0, w.clip);
    int chosen = 0;
    // The local alignment is tried when under 85% of the bases are aligned, for 100 bases at 80
    // but not at 90, and wins with a strictly higher count; on a tie the first result stays.
    if (aligned[0] == 0 || aligned[0] < 0.85 * len) {
        attempt(1, w.local);
        if (aligned[1] > aligned[0]) chosen = 1;
    }
    if (aligned[chosen] == 0 || offset[chosen] < 0) return;
    replaceCigar(b, w.ops[chosen]);
    b->core.pos = (int32_t)(s + offset[chosen]);
    // end and bin are derived from the position and CIGAR and must follow them; the end lies at
    // least one past the start.
    const uint32_t endPos = std::max<uint32_t>(bam_end_pos(b), (uint32_t)b->core.pos + 1);
    b->end = endPos;
    b->core.bin = bam_reg2bin(b->core.pos, endPos);
}

// ---- the stage -------------------------------------------------------------------------------------------------

namespace {

bool debugLocalRealign() {
    static const bool on = getenv("debug_local_realign") != nullptr;
    return on;
}

int agreementCount(const std::vector<std::pair<BAMRead*, BAMRead*>>& pairs) {
    int a = 0;
    for (const auto& p : pairs)
        if (matesAgreeOnIndels(p.first, p.second)) ++a;
    return a;
}

// The merged record's unclipped span must be the family range and its deletions must all be in the reads.
bool mergedRecordHolds(const bam1_t* b, int64_t r0, int64_t r1, const std::vector<std::pair<BAMRead*, BAMRead*>>& pairs) {
    const uint32_t* c = bam_get_cigar(b);
    const int n = b->core.n_cigar;
    int64_t p = b->core.pos, lead = 0, trail = 0;
    std::map<int64_t, int64_t> deletions;
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar_op(c[i]), len = cigar_oplen(c[i]);
        // A soft clip as the first operation is the lead, one further on the trail. For 5S20M2D20M
        // at 105 the span checked is 100 to 147.
        if (op == BAM_CSOFT_CLIP) (i == 0 ? lead : trail) = len;
        if (op == BAM_CDEL) deletions[p] = len;
        if (cigar_consumes_ref(op)) p += len;
    }
    if ((int64_t)b->core.pos - lead != r0 || p + trail != r1) return false;
    for (const auto& pr : pairs)
        for (const Read* r : {(const Read*)pr.first, (const Read*)pr.second}) {
            int64_t q = r->pos;
            for (int i = 0; i < r->n_cigar; ++i) {
                const uint32_t op = cigar_op(r->cigar[i]), len = cigar_oplen(r->cigar[i]);
                if (op == BAM_CDEL) {
                    // One read with a deletion of the same start and length is enough to confirm
                    // it. Insertions are not compared.
                    auto it = deletions.find(q);
                    if (it != deletions.end() && it->second == (int64_t)len) deletions.erase(it);
                }
                if (cigar_consumes_ref(op)) q += len;
            }
        }
    return deletions.empty();
}

}  // namespace

// Prepares the pairs, builds the consensus and corrects the records afterwards. Reads made on the
// way are appended to newReads and stay there on return, as family.pairs may point at them.
void UmiContext::pairedConsensusStage(PairedReadCluster& family, const std::string& name, std::deque<bam1_t*>& out,
                                      std::set<Read*>* kept, ConsensusStat& stat, std::vector<Read*>& newReads) {
    auto consensusStep = [&](int skipMerge) {
        if (duplexCaller)
            duplexConsensusPair(family, name, out, stat, skipMerge);
        else
            familyConsensusPair(family, name, out, kept, stat, skipMerge);
    };
    if (!consensusCaller) {
        consensusStep(0);
        polishRecords(out);
        return;
    }
    // Taken before projection and realignment change the pairs; the two fallbacks below go back to
    // it.
    const auto starting = family.pairs;
    int64_t r0 = family.spanStart, r1 = family.spanEnd;
    size_t baseline = 0;
    int rr = 0;
    int skipMerge = 0;
    bool anySkip = false;
    for (const auto& p : family.pairs)
        if ((p.first && hasRefSkip(p.first)) || (p.second && hasRefSkip(p.second))) {
            anySkip = true;
            break;
        }
    // Families with reference skips, or with the switch set, go to the consensus as they are. The
    // switch alone also turns on skipMerge.
    if (anySkip || skipOverlap()) {
        skipMerge = skipOverlap() ? 1 : 0;
    } else if (family.spanStart != INT64_MIN) {
        // Indels that one mate shows next to the other's clipped end are carried into the clipped mate.
        std::pair<int64_t, int64_t> key(family.spanStart, family.spanEnd);
        if (projectSoftClips(param, key, family.pairs, newReads)) {
            family.spanStart = key.first;
            family.spanEnd = key.second;
            r0 = key.first;
            r1 = key.second;
        }
        // Reads up to baseline were there before realignReadPairs and stay. Those after it come
        // from that call and are deleted if its result is given up.
        baseline = newReads.size();
        // Mates that still disagree: every read realigned against one common reference.
        if (agreementCount(family.pairs) < (int)family.pairs.size()) {
            key = {family.spanStart, family.spanEnd};
            rr = realignReadPairs(param, key, family.pairs, newReads);
            family.spanStart = key.first;
            family.spanEnd = key.second;
            // A family that lost pairs below the minimum size is called from its starting pairs.
            if ((int64_t)family.pairs.size() < param.min_reads || family.pairs.empty()) {
                for (size_t i = baseline; i < newReads.size(); ++i) delete newReads[i];
                newReads.resize(baseline);
                family.pairs = starting;
                family.spanStart = r0;
                family.spanEnd = r1;
                rr = 0;
            }
        }
    }
    consensusStep(skipMerge);
    if (newReads.size() <= baseline) {
        polishRecords(out);
        return;
    }
    const bool show = debugLocalRealign() || param.debug > 2;
    for (bam1_t* b : out) realignToReference(b, (int)(r0 - refPad), (int)(r1 + refPad));
    if (out.size() == 1 && rr) {
        // A single record merged from realigned mates is checked against the reads as they were at
        // the start; if it fails, the consensus is built again from those.
        const bool holds = mergedRecordHolds(out[0], r0, r1, starting);
        if (show)
            fprintf(stderr, "%s %d %d %s (updated%s)\n", bam_get_qname(out[0]), out[0]->core.tid, out[0]->core.pos + 1,
                    getCigarString(out[0]).c_str(), holds ? "" : "*");
        if (!holds) {
            for (size_t i = baseline; i < newReads.size(); ++i) delete newReads[i];
            newReads.resize(baseline);
            for (bam1_t* b : out) bam_destroy(b);
            out.clear();
            // The counts of the discarded consensus must not remain when consensusStep runs again.
            stat.nobs = stat.nsub = stat.nins = stat.ndel = 0;
            stat.duplexNobs = stat.duplexNsub = stat.duplexNins = stat.duplexNdel = 0;
            family.pairs = starting;
            family.spanStart = r0;
            family.spanEnd = r1;
            const int a = agreementCount(family.pairs);
            // skipMerge is 1 when at most half of the pairs, rounded up, agree on their indels: of
            // 5 pairs, 3 agreeing give 1 and 4 give 0.
            consensusStep((int)std::ceil(0.5 * (double)family.pairs.size()) >= a ? 1 : 0);
        }
        polishRecords(out);
        return;
    }
    if (show)
        for (const bam1_t* b : out)
            fprintf(stderr, "%s %d %d %s (updated)\n", bam_get_qname(b), b->core.tid, b->core.pos + 1,
                    getCigarString(b).c_str());
}

// ---- record shapes ---------------------------------------------------------------------------------------------

void UmiContext::shapeConsensusRecords(bool paired, const Read* first, const Read* second,
                                       const HalfFamilyMate* halfMate, std::deque<bam1_t*>& records,
                                       std::string* debugText) {
    char line[1024];
    auto dumpOne = [&](const bam1_t* b) {
        if (!debugText) return;
        snprintf(line, sizeof line, "+%s\t%d\t%d\t%s\n", bam_get_qname(b), b->core.pos, b->core.flag,
                 getCigarString(b).c_str());
        *debugText += line;
    };
    auto unpair = [](bam1_t* b) {
        // Clears paired, proper pair, mate unmapped, mate reverse, first, second and duplicate;
        // the strand of the record itself stays. MC goes too, as it describes a mate.
        b->core.flag &= (uint16_t)~(0x1 | 0x2 | 0x8 | 0x20 | 0x40 | 0x80 | 0x400);
        // No mate: SAM's PNEXT 0 (a BAM mate position of 0 would read as position 1).
        b->core.mtid = -1;
        b->core.mpos = -1;
        b->core.isize = 0;
        if (uint8_t* p = bam_aux_find(b, "MC")) bam_aux_remove(b, p);
    };
    // One record for a pair stands for both mates. It is either doubled, with the copy on the
    // opposite strand, and handled as two records below, or written as a single read.
    if (paired && records.size() == 1 && consensusCaller) {
        bam1_t* b = records[0];
        if (param.output_overlapped_pairs) {
            bam1_t* mate = bam_copy(bam_init(), b);
            mate->core.flag ^= 0x10;
            records.push_back(mate);
        } else {
            unpair(b);
            dumpOne(b);
            return;
        }
    }
    if (paired && records.size() == 2 && consensusCaller) {
        bam1_t* a = records[0];
        bam1_t* b = records[1];
        // setMateInfo tells the two apart by 0x40 and 0x80, so these bits are set first: from the
        // source reads, or as first and second where there is none.
        const uint16_t keep = (uint16_t)~(0x40 | 0x80 | 0x400);
        a->core.flag = (uint16_t)((a->core.flag & keep) | (first ? first->flag & 0xc0 : 0x40));
        b->core.flag = (uint16_t)((b->core.flag & keep) | (second ? second->flag & 0xc0 : 0x80));
        bam1_t* both[2] = {a, b};
        setMateInfo(both, 2);
        if (debugText) {
            snprintf(line, sizeof line, "+%s\t%d\t%d\t%s\t%d\t%d\t%s\n", bam_get_qname(a), a->core.pos, a->core.flag,
                     getCigarString(a).c_str(), b->core.pos, b->core.flag, getCigarString(b).c_str());
            *debugText += line;
        }
        return;
    }
    if (!paired && consensusCaller && !records.empty() && (records[0]->core.flag & 1) &&
        !(records[0]->core.flag & 8)) {
        // Half of a pair family whose other end is called from its own reads elsewhere (mates past the windows'
        // reach, on two contigs, or in another window). Where each end's reads share one alignment, both
        // consensus records keep it and each end knows the other's: the records are mates. Otherwise the other
        // end's consensus start, CIGAR and strand are not known here and no mate fields written here could be
        // sure to agree with its record: both ends write their records unpaired (the name and MI still join
        // them).
        const bool known = halfMate && records.size() == 1;
        for (bam1_t* b : records) {
            if (known) {
                b->core.flag = (uint16_t)((b->core.flag & ~(0x40 | 0x80 | 0x400)) | (first ? first->flag & 0xc0 : 0));
                setHalfFamilyMate(b, *halfMate);
            } else {
                unpair(b);
            }
            dumpOne(b);
        }
        return;
    }
    // What is left here is a record whose mate is flagged unmapped. Its mate fields stay; its read
    // number is taken from the source read and the duplicate bit is cleared.
    if (!paired && records.size() == 1 && (records[0]->core.flag & 1) && consensusCaller) {
        bam1_t* b = records[0];
        b->core.flag = (uint16_t)((b->core.flag & ~(0x40 | 0x80 | 0x400)) | (first ? first->flag & 0xc0 : 0));
        dumpOne(b);
    }
}
