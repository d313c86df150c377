// The consensus of a read group that skips reference sections (spliced reads): one consensus per section
// between the skips, joined back into one record with an N operation per skip.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "algo/dedup/DedupImpl.h"
#include "algo/umi/UMIConsensusCaller.h"
#include "algo/umi/UmiContext.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// The part of read r inside [s, e) as a read of its own; null when it has no block there and no placeholder
// is asked for.
BAMRead* sectionPiece(const Read& r, uint32_t s, uint32_t e, bool placeholder) {
    ReadBlock blk;
    r.initBlocks(blk, s, e, BLOCK_MATCH | BLOCK_INS | BLOCK_DEL | BLOCK_SOFTCLIP);
    std::vector<uint32_t> cigar;
    uint32_t rlo = UINT32_MAX, rhi = 0;
    int qlo = INT32_MAX, qhi = INT32_MIN;
    while (r.nextBlock(blk)) {
        uint32_t op, len;
        switch (blk.kind) {
        case BLOCK_MATCH: op = BAM_CMATCH; len = (uint32_t)(blk.qend - blk.qstart); break;
        case BLOCK_INS: op = BAM_CINS; len = (uint32_t)(blk.qend - blk.qstart); break;
        case BLOCK_DEL: op = BAM_CDEL; len = blk.rend - blk.rstart; break;
        default: op = BAM_CSOFT_CLIP; len = (uint32_t)(blk.qend - blk.qstart); break;
        }
        // Empty blocks are dropped before they reach the CIGAR or the bounds, so the piece holds
        // no zero-length operation.
        if (len == 0) continue;
        cigar.push_back(len << 4 | op);
        rlo = std::min(rlo, blk.rstart);
        rhi = std::max(rhi, blk.rend);
        qlo = std::min(qlo, blk.qstart);
        qhi = std::max(qhi, blk.qend);
    }
    // With placeholder set, a read without blocks here still yields a piece, so that the pieces
    // stay index for index with the reads and two mates stay next to each other. Without it the
    // read is left out of this section.
    if (cigar.empty() && !placeholder) return nullptr;
    const bam1_t* raw = nullptr;
    if (const BAMRead* b = dynamic_cast<const BAMRead*>(&r)) raw = &b->bam;
    const uint8_t* aux = raw ? bam_get_aux(raw) : nullptr;
    const int auxLen = raw ? (int)(raw->data_len - (aux - raw->data)) : 0;
    // A placeholder keeps these values: it sits at s, one position wide, without CIGAR or bases,
    // but with the name and flag of its read.
    int32_t pos = (int32_t)s, end = (int32_t)s + 1;
    int n = 0;
    const char* seq = nullptr;
    const uint8_t* qual = nullptr;
    if (!cigar.empty()) {
        pos = (int32_t)rlo;
        end = (int32_t)std::max(rhi, rlo + 1);
        if (qhi > qlo) {
            n = qhi - qlo;
            seq = r.getBases() + qlo;
            qual = r.getQuals() + qlo;
        }
    }
    bam1_t b{};
    bam_build(&b, r.name, r.name ? (int)strlen(r.name) : 0, r.flag, r.tid, pos, end, r.mapq, (int)cigar.size(),
              cigar.data(), r.mtid, (int32_t)r.mpos, r.isize, n, seq, qual, auxLen, aux);
    // The caller owns the piece and deletes it once the section has been called; b.data is the
    // buffer bam_build filled and is freed here.
    BAMRead* piece = new BAMRead(&b, r.header, 0);
    piece->rg = r.rg;
    free(b.data);
    return piece;
}

}  // namespace

// Cuts the span of the reads at their skips, has the caller build a consensus per section from the
// pieces of sectionPiece, and joins these in reference order. A true result means one new record
// in out, which the holder of out then owns. On false, out is as it was, so another consensus can
// follow.
bool consensus_with_Nsections(UMIConsensusCaller* caller, const std::string& name,
                              const std::pair<long int, long int>& range, const std::vector<Read*>& reads,
                              std::deque<bam1_t*>& out, ConsensusStat& stat) {
    if (reads.empty()) return false;
    RefSkips skips;
    uint32_t spanStart = UINT32_MAX, spanEnd = 0;
    for (const Read* r : reads) {
        mergeRefSkips(r, skips);
        spanStart = std::min(spanStart, r->pos);
        spanEnd = std::max(spanEnd, r->end);
    }
    if (skips.empty()) return false;
    // Pairing is judged by the first two names and an even count. It decides whether sectionPiece
    // makes placeholders, which keep reads 2j and 2j+1 together in pieces.
    const bool paired = reads.size() >= 2 && reads.size() % 2 == 0 && reads[0]->name && reads[1]->name &&
                        strcmp(reads[0]->name, reads[1]->name) == 0;
    const size_t k = skips.size();
    std::deque<bam1_t*> sections;
    std::vector<uint32_t> cigar;
    std::string seq;
    std::vector<uint8_t> quals;
    std::string bi, bd;
    bool haveBiBd = true;
    auto release = [&sections]() {
        for (bam1_t* b : sections) bam_destroy(b);
    };
    int64_t lastEnd = -1;
    for (size_t i = 0; i <= k; ++i) {
        // k skips give k + 1 sections. For a span of 100 to 500 and one skip 200 to 300 they are
        // [100, 200) and [300, 500).
        const uint32_t s = i == 0 ? spanStart : skips[i - 1].second;
        const uint32_t e = i == k ? spanEnd : skips[i].first;
        // Skips that do not line up leave a section without consensus: the regular consensus is built instead.
        if (s >= e) {
            release();
            return false;
        }
        std::vector<Read*> pieces;
        for (const Read* r : reads)
            if (BAMRead* p = sectionPiece(*r, s, e, paired)) pieces.push_back(p);
        bool empty = pieces.empty();
        // callConsensus reports through sections, so its size before and after tells whether this
        // section got a record. One section without a record gives up the whole join.
        const size_t before = sections.size();
        if (!empty) {
            const std::pair<int64_t, int64_t> sectionRange(i == 0 ? range.first : s, i == k ? range.second : e);
            caller->callConsensus(name, sectionRange, pieces, nullptr, sections, ConsensusCounters::single(stat),
                                  nullptr);
        }
        for (Read* p : pieces) delete p;
        if (sections.size() == before) {
            release();
            return false;
        }
        const bam1_t* b = sections.back();
        const uint32_t* c = bam_get_cigar(b);
        const int nc = b->core.n_cigar;
        // A soft clip inside the joined CIGAR, or a section consensus overlapping the one before, has no
        // place in one record.
        if (nc > 0 && i > 0 && cigar_op(c[0]) == BAM_CSOFT_CLIP) {
            release();
            return false;
        }
        if (nc > 0 && i < k && cigar_op(c[nc - 1]) == BAM_CSOFT_CLIP) {
            release();
            return false;
        }
        if (i > 0) {
            // The N length comes from where the two consensus records really end and start, not
            // from the skip. If one ends at 198 and the next starts at 300, the operation is 102N
            // although the skip was 200 to 300.
            const int64_t gap = (int64_t)b->core.pos - lastEnd;
            if (gap <= 0) {
                release();
                return false;
            }
            cigar.push_back((uint32_t)gap << 4 | BAM_CREF_SKIP);
        }
        cigar.insert(cigar.end(), c, c + nc);
        lastEnd = (int64_t)b->core.pos + cigar_rlen(c, nc);
        const int L = b->core.l_qseq;
        const size_t at = seq.size();
        seq.resize(at + (size_t)L);
        bam_seq_decode(L, bam_get_seq(b), &seq[at], 0);
        const uint8_t* q = bam_get_qual(b);
        quals.insert(quals.end(), q, q + L);
        const char* sbi = bam_aux_string(bam_aux_find(b, "BI"));
        const char* sbd = bam_aux_string(bam_aux_find(b, "BD"));
        if (sbi && sbd) {
            bi += sbi;
            bd += sbd;
        } else {
            // One section without both strings is enough to drop BI and BD from the joined record.
            haveBiBd = false;
        }
    }
    const bam1_t* first = sections.front();
    const uint8_t* aux = bam_get_aux(first);
    // aux points into the data of the first section, so the sections must live until bam_build has
    // taken the tags. Flag, mapping quality and mate fields also come from that section.
    const int auxLen = (int)(first->data_len - (aux - first->data));
    bam1_t* joined = bam_init();
    const int32_t pos = first->core.pos;
    // BAM stores the name length with its NUL in one byte, which leaves 254 characters.
    bam_build(joined, name.data(), (int)std::min<size_t>(name.size(), 254), first->core.flag, first->core.tid, pos,
              pos + (int32_t)cigar_rlen(cigar.data(), (int)cigar.size()), first->core.qual, (int)cigar.size(),
              cigar.data(), first->core.mtid, first->core.mpos, first->core.isize, (int)quals.size(), seq.data(),
              quals.data(), auxLen, aux);
    // BI and BD follow the bases: the first section's strings alone would not fit the joined read.
    if (haveBiBd && bi.size() == quals.size()) {
        bam_aux_put(joined, "BI", 'Z', (int)bi.size() + 1, bi.c_str());
        bam_aux_put(joined, "BD", 'Z', (int)bd.size() + 1, bd.c_str());
    } else {
        for (const char* tag : {"BI", "BD"})
            if (uint8_t* p = bam_aux_find(joined, tag)) bam_aux_remove(joined, p);
    }
    out.push_back(joined);
    release();
    return true;
}
