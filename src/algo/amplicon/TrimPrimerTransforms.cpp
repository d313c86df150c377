/*
 * Removes primer bases from records matched to an amplicon, both as decoded reads and as raw BAM
 * records, and repairs the mate fields of a template afterwards. A record is wrapped in a view,
 * matched, tagged with its amplicon's index, and its primer bases are counted along the CIGAR;
 * those bases then get a fixed quality or are clipped. The two transform classes each own one
 * engine and forward to it. The mate-fixing path trims the whole group first, because trimming can
 * move starts, change CIGARs and unmap records, and only then settles positions, flags, template
 * lengths and MC tags.
 */
#include "algo/amplicon/TrimPrimerTransforms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/Exception.h"
#include "base/Switches.h"

// ---- views ------------------------------------------------------------------------------------------------

ReadLiteOnRead::ReadLiteOnRead(const Read& r) : r_(r) { r.getSoftClips(lead_, trail_); }

namespace {

// Soft clips at one end of a CIGAR, hard clips skipped, up to the first other operation.
int softClipAt(const uint32_t* cigar, int n, bool atStart) {
    // Walks inwards from the chosen end and sums the soft clips met. For 5H3S20M2S it gives 3 at
    // the start and 2 at the end; a CIGAR without clips, or an empty one, gives 0.
    int total = 0;
    for (int k = 0; k < n; ++k) {
        uint32_t c = cigar[atStart ? k : n - 1 - k];
        if (cigar_op(c) == BAM_CSOFT_CLIP)
            total += (int)cigar_oplen(c);
        else if (cigar_op(c) != BAM_CHARD_CLIP)
            break;
    }
    return total;
}

}  // namespace

// A non-zero b->end is taken as the known end and saves a walk over the CIGAR. A record without
// CIGAR counts as covering one base, so its end is still past its start.
ReadLiteOnBam::ReadLiteOnBam(const std::vector<Contig>* contigs, const bam1_t* b) : contigs_(contigs), b_(b) {
    if (b->end)
        end_ = b->end;
    else if (b->core.n_cigar == 0)
        end_ = (uint32_t)b->core.pos + 1;
    else
        end_ = bam_end_pos(b);
}

const char* ReadLiteOnBam::nameOf(int32_t tid) const {
    // The tid is checked against the list because unplaced records carry -1; the caller then gets
    // null.
    if (!contigs_ || tid < 0 || (size_t)tid >= contigs_->size()) return nullptr;
    return (*contigs_)[(size_t)tid].name;
}

const char* ReadLiteOnBam::bases() {
    // Decoded on first use only, so records matched by position alone don't pay for it. The
    // letters stay as they were at that moment, even if the record changes later.
    if (!decoded_) {
        bases_.resize((size_t)b_->core.l_qseq);
        bam_seq_decode(b_->core.l_qseq, bam_get_seq(b_), bases_.data(), 0);
        decoded_ = true;
    }
    return bases_.data();
}

int ReadLiteOnBam::leadingSoftClip() const { return softClipAt(bam_get_cigar(b_), b_->core.n_cigar, true); }
int ReadLiteOnBam::trailingSoftClip() const { return softClipAt(bam_get_cigar(b_), b_->core.n_cigar, false); }

// ---- record surgery ---------------------------------------------------------------------------------------

int makeUnmapped(bam1_t* b) {
    b->core.qual = 0;
    b->core.flag = (uint16_t)((b->core.flag & ~0x2) | 0x4);
    if (b->core.n_cigar) {
        // The CIGAR lies before the bases, qualities and tags in the data block, so these are
        // moved down over it. The areas can overlap, hence memmove, and data_len must shrink by
        // the same four bytes per operation.
        uint8_t* cig = (uint8_t*)bam_get_cigar(b);
        size_t bytes = 4u * b->core.n_cigar;
        uint8_t* rest = cig + bytes;
        memmove(cig, rest, (size_t)(b->data + b->data_len - rest));
        b->data_len -= (int32_t)bytes;
        b->core.n_cigar = 0;
    }
    // Without a CIGAR the record spans one base, so both end and bin have to be recomputed. The
    // bin is the 16 kb window of the position: pos 100000 gives 100000 / 16384 = 6, so bin 4687.
    b->end = (uint32_t)b->core.pos + 1;
    b->core.bin = (uint16_t)(4681 + b->core.pos / 16384);
    return 0;
}

namespace {

bool isAligned(uint32_t op) {
    return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL ||
           op == BAM_CDIFF;
}

}  // namespace

// Builds a new CIGAR for the kept range, then a new record from it, and copies that back over b.
// Needs 0 <= qs <= qe <= l_qseq. Example: pos 100, 50M, keeping [20, 40) gives pos 120 with
// 20S20M10S when soft clipping, or 20H20M10H and only 20 stored bases when hard clipping.
bool bam1_trim(bam1_t* b, int qs, int qe, int mode) {
    const int qlen = b->core.l_qseq;
    if (qe - qs == qlen || mode == 0) return true;
    if (qs == qe) {
        makeUnmapped(b);
        return mode == 1;
    }
    const uint32_t* cig = bam_get_cigar(b);
    const int n = b->core.n_cigar;
    // Hard clips at the ends of the CIGAR stay outermost: they record bases the record no longer holds.
    int first = 0, last = n;
    while (first < last && cigar_op(cig[first]) == BAM_CHARD_CLIP) ++first;
    while (last > first && cigar_op(cig[last - 1]) == BAM_CHARD_CLIP) --last;

    // Scratch kept per thread: trimming runs once per record and should not allocate in the common case.
    thread_local std::vector<uint32_t> mid, out;
    thread_local std::string bases;
    thread_local std::unique_ptr<bam1_t, void (*)(bam1_t*)> scratch(bam_init(), bam_destroy);
    // The buffers outlive the call, so the previous record's operations must be cleared first.
    mid.clear();
    out.clear();
    int64_t start = b->core.pos;
    int64_t q = 0;
    bool keptAligned = false;
    for (int k = first; k < last; ++k) {
        const uint32_t op = cigar_op(cig[k]), len = cigar_oplen(cig[k]);
        if (cigar_consumes_query(op)) {
            // The overlap of this operation with the kept range; an operation wholly outside it
            // vanishes here and is covered by the new clip.
            int64_t lo = std::max<int64_t>(q, qs), hi = std::min<int64_t>(q + len, qe);
            if (hi > lo) {
                mid.push_back((uint32_t)(hi - lo) << 4 | op);
                if (op != BAM_CSOFT_CLIP) keptAligned = true;
            }
            // Only operations that use both query and reference move the start. With 5S45M and qs
            // = 8, the 5S adds nothing and the 45M adds 8 - 5 = 3, leaving 8S42M three bases
            // further on.
            if (cigar_consumes_ref(op)) start += std::clamp<int64_t>(qs - q, 0, len);
            // In 10M5D40M at pos 100 with qs = 10, the match moves the start to 110 and the
            // deletion then moves it to 115.
            q += len;
        } else if ((op == BAM_CDEL || op == BAM_CREF_SKIP) && (q < qs || (q == qs && !keptAligned))) {
            // A deletion or skip before the first kept base moves the start instead of opening the alignment.
            start += len;
        } else if (qs <= q && q < qe) {
            mid.push_back(cig[k]);
        }
    }
    const uint32_t clipOp = mode == 1 ? BAM_CSOFT_CLIP : BAM_CHARD_CLIP;
    out.assign(cig, cig + first);
    // A CIGAR word holds the length above the low four operation bits, so adding qs << 4 lengthens
    // a clip without touching its type. Merging avoids two adjacent clips of one kind: 5S45M
    // soft-clipped at qs = 3 keeps 2S, which grows back to 5S.
    if (qs > 0) {
        if (!mid.empty() && cigar_op(mid.front()) == clipOp)
            mid.front() += (uint32_t)qs << 4;
        else if (mode == 2 && !out.empty())
            out.back() += (uint32_t)qs << 4;
        else
            mid.insert(mid.begin(), (uint32_t)qs << 4 | clipOp);
    }
    // The trailing hard clips aren't in out yet, so the extra length is only noted here and added
    // when they are copied below.
    bool tailMerged = false;
    if (qe < qlen) {
        if (!mid.empty() && cigar_op(mid.back()) == clipOp)
            mid.back() += (uint32_t)(qlen - qe) << 4;
        else if (mode == 2 && last < n)
            tailMerged = true;
        else
            mid.push_back((uint32_t)(qlen - qe) << 4 | clipOp);
    }
    // Reached when the kept range lies wholly in a soft clip: 30S20M cut to [0, 30) leaves only
    // clips, which is no alignment to place.
    if (!std::any_of(mid.begin(), mid.end(), [](uint32_t c) { return isAligned(cigar_op(c)); })) {
        makeUnmapped(b);
        return mode == 1;
    }
    out.insert(out.end(), mid.begin(), mid.end());
    for (int k = last; k < n; ++k) {
        uint32_t c = cig[k];
        if (tailMerged && k == last) c += (uint32_t)(qlen - qe) << 4;
        out.push_back(c);
    }

    // Bases and qualities of the kept part (all of them when soft clipping).
    const int from = mode == 2 ? qs : 0, count = mode == 2 ? qe - qs : qlen;
    bases.resize((size_t)qlen);
    bam_seq_decode(qlen, bam_get_seq(b), bases.data(), 0);
    const uint8_t* quals = bam_get_qual(b);
    const uint32_t newEnd = (uint32_t)start + cigar_rlen(out.data(), (int)out.size());
    bam1_t* rebuilt = scratch.get();
    const char* qname = bam_get_qname(b);
    // cig, quals and the tag pointer all point into b, so the new record is built in a separate
    // buffer and b is overwritten only at the very end.
    bam_build(rebuilt, qname, (int)strlen(qname), b->core.flag, b->core.tid, (int32_t)start, (int32_t)newEnd,
              b->core.qual, (int)out.size(), out.data(), b->core.mtid, b->core.mpos, b->core.isize, count,
              bases.data() + from, quals + from, b->l_aux, bam_get_aux(b));
    // NM counts differences over the old alignment and no longer holds once aligned bases are cut,
    // so it is dropped rather than recomputed.
    if (uint8_t* nm = bam_aux_find(rebuilt, "NM")) bam_aux_remove(rebuilt, nm);
    if (mode == 2) {
        // These tags hold one character per base, so they must be cut to the same range as the
        // bases. Soft clipping keeps every base and leaves them alone. The value is copied out
        // before bam_aux_put rewrites the tag.
        for (const char* tag : {"BI", "BD", "OQ"}) {
            const uint8_t* p = bam_aux_find(rebuilt, tag);
            if (!p || *p != 'Z') continue;
            std::string v = bam_aux_string(p);
            if (v.empty()) continue;
            std::string cut = (size_t)qs < v.size() ? v.substr((size_t)qs, (size_t)(qe - qs)) : std::string();
            bam_aux_put(rebuilt, tag, 'Z', (int)cut.size() + 1, cut.c_str());
        }
    }
    rebuilt->end = newEnd;
    bam_copy(b, rebuilt);
    return true;
}

// ---- trimming ---------------------------------------------------------------------------------------------

void TrimPrimer::trimCounts(const bam1_t* b, int sides, uint32_t insStart, uint32_t insEnd, int* startTrim,
                            int* endTrim) const {
    *startTrim = *endTrim = 0;
    const uint32_t* cig = bam_get_cigar(b);
    const int n = b->core.n_cigar;
    // c is the reference position of the current operation, starting where the first soft-clipped
    // base would lie if it were aligned. This lets primer bases hidden in a soft clip be counted
    // too.
    int64_t c = (int64_t)b->core.pos - softClipAt(cig, n, true);
    const int64_t is = insStart, ie = insEnd;
    for (int k = 0; k < n; ++k) {
        const uint32_t op = cigar_op(cig[k]);
        const int64_t len = cigar_oplen(cig[k]);
        switch (op) {
            case BAM_CMATCH: case BAM_CEQUAL: case BAM_CDIFF: case BAM_CSOFT_CLIP:
                // Bases left of the insert. With 5S45M at pos 100 and an insert start of 120, c
                // starts at 95: the clip gives 5 and the match 20, so 25 bases are trimmed.
                if (sides & 1) *startTrim += (int)std::clamp<int64_t>(is - c, 0, len);
                // Bases from the insert end onwards. For 50M at pos 100 and an insert end of 140,
                // this is 150 - 140 = 10.
                if (sides & 2) *endTrim += (int)std::clamp<int64_t>(c + len - std::max(c, ie), 0, len);
                c += len;
                break;
            case BAM_CINS:
                // Inserted bases have no reference position of their own, so the whole insertion
                // goes with the side it sits on. One exactly at the insert start is kept, one
                // exactly at the insert end is trimmed.
                if ((sides & 1) && c < is)
                    *startTrim += (int)len;
                else if ((sides & 2) && c >= ie)
                    *endTrim += (int)len;
                break;
            case BAM_CDEL: case BAM_CREF_SKIP:
                c += len;
                break;
            default:
                break;
        }
    }
}

void TrimPrimer::trimMatched(bam1_t* b, const AmpliconMatch& m, int clipMode) {
    const std::string index = std::to_string(m.amplicon->index);
    // The tag is added before the CIGAR check, so a matched record without alignment still names
    // its amplicon. The length includes the closing null byte.
    bam_aux_push(b, amplicon_tag.c_str(), 'Z', (int)index.size() + 1, index.c_str());
    if (b->core.n_cigar == 0) return;
    // best_ is working state left by matchRecord, so the match for this same record must be the
    // last one made on this engine.
    const bool refined = best_.amplicon != nullptr;
    const uint32_t is = refined ? best_.insert_start : m.amplicon->insert_start;
    const uint32_t ie = refined ? best_.insert_end : m.amplicon->insert_end;
    int st = 0, et = 0;
    trimCounts(b, m.sides, is, ie, &st, &et);
    const int qlen = b->core.l_qseq;
    // Both counts can cover the same bases when the insert is short, so the start side takes its
    // share first and the end side gets what remains. This keeps st + et within the read length,
    // as bam1_trim needs.
    st = std::min(st, qlen);
    et = std::min(et, qlen - st);
    if (clipMode == 0) {
        uint8_t* qual = bam_get_qual(b);
        for (int k = 0; k < st; ++k) qual[k] = (uint8_t)trim_base_qual;
        for (int k = qlen - et; k < qlen; ++k) qual[k] = (uint8_t)trim_base_qual;
        return;
    }
    // The result is not used: a record that was all primer stays, unmapped, with its bases.
    bam1_trim(b, st, qlen - et, clipMode);
}

Read* TrimPrimer::trimRead(Read* read) {
    if (!read) return nullptr;
    ReadLiteOnRead view(*read);
    AmpliconMatch m = matchRecord(view);
    // Only an explicit 0 keeps unmatched reads; the unset value -1 drops them as 1 does.
    if (!m.amplicon) return discard_unmatched == 0 ? read : nullptr;
    read->toBam(&work_);
    int extra = 0;
    if (auto* br = dynamic_cast<BAMRead*>(read)) {
        int64_t spare = (int64_t)br->bam.m_data - br->bam.data_len - read->len;
        extra = spare > 0 ? (int)spare : 0;
    }
    // An unset clip mode means lowering qualities here, whereas the raw path takes it as soft
    // clipping.
    trimMatched(&work_, m, clip <= 0 ? 0 : clip);
    auto* r = new BAMRead(&work_, read->header, extra);
    r->input = read->input;
    // A read without read group was marked by the cache; keep that mark on its replacement.
    if (read->rg || (read->status & READ_INVALID)) r->setReadGroup(read->rg);
    return r;
}

bam1_t* TrimPrimer::trimRaw(bam1_t* b) {
    ReadLiteOnBam view(contigs_.get(), b);
    AmpliconMatch m = matchRecord(view);
    if (!m.amplicon) {
        // With the option unset, unmatched records are dropped only when hard clipping.
        if ((clip == 2 && discard_unmatched == -1) || discard_unmatched == 1) return nullptr;
        // 0x904 covers unmapped, secondary and supplementary records; these are returned as they
        // are, and only a mapped primary is unmapped.
        if (!(b->core.flag & 0x904)) makeUnmapped(b);
        return b;
    }
    trimMatched(b, m, clip < 0 ? 1 : clip);
    return b;
}

// ---- transforms -------------------------------------------------------------------------------------------

TrimPrimerReadTransform::TrimPrimerReadTransform(const char* name) : ReadFilter(name), tp_(new TrimPrimer(name)) {}
TrimPrimerReadTransform::~TrimPrimerReadTransform() { delete tp_; }
Read* TrimPrimerReadTransform::apply(Read* read) { return tp_->trimRead(read); }
bool TrimPrimerReadTransform::parseOptions(const char* options) { return tp_->parseOptions(options); }
bool TrimPrimerReadTransform::init(const ReadFileHeader*, FAHandle* reference, thread_coop*) {
    return tp_->init(reference);
}
ReadFilter* TrimPrimerReadTransform::clone(FAHandle* reference) const {
    auto* c = new TrimPrimerReadTransform(name.c_str());
    // The constructor made an empty engine without table or options; it is replaced by one cloned
    // from this transform's own engine. The raw transform does the same.
    delete c->tp_;
    c->tp_ = tp_->clone(reference);
    return c;
}
void TrimPrimerReadTransform::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n", name);
    fprintf(stderr, "\n");
}

TrimPrimerRawReadTransform::TrimPrimerRawReadTransform(const char* name)
    : name(name ? name : ""), tp_(new TrimPrimer(name)) {}
TrimPrimerRawReadTransform::~TrimPrimerRawReadTransform() { delete tp_; }
bam1_t* TrimPrimerRawReadTransform::apply(bam1_t* b, int) { return tp_->trimRaw(b); }
bool TrimPrimerRawReadTransform::parseOptions(const char* options) { return tp_->parseOptions(options); }
bool TrimPrimerRawReadTransform::init(const ReadFileHeader*, FAHandle* reference, thread_coop*) {
    return tp_->init(reference);
}
RawReadFilter* TrimPrimerRawReadTransform::clone(FAHandle* reference) const {
    auto* c = new TrimPrimerRawReadTransform(name.c_str());
    delete c->tp_;
    c->tp_ = tp_->clone(reference);
    return c;
}

void createTrimPrimerAndFixmate(RawTransformHolder& holder, FAHandle* reference, const char* options) {
    auto* t = new TrimPrimerRawReadTransform("TrimPrimerAndFixmate");
    // The holder takes ownership before the steps that can throw, so a failure leaks nothing, but
    // the holder is then left with a transform that is not ready for use.
    holder.reset(t);
    if (!t->parseOptions(options)) throw RuntimeError(formatError("Failed to create TrimPrimerAndFixmate\n"));
    if (!t->init(nullptr, reference, nullptr))
        throw RuntimeError(formatError("Failed to initialize TrimPrimerAndFixmate\n"));
}

RawTransformHolder cloneRawTransformHolder(const RawTransformHolder& holder, FAHandle* reference) {
    return RawTransformHolder(holder ? holder->clone(reference) : nullptr);
}

namespace {

void placeAtOneBase(bam1_t* b) {
    b->end = (uint32_t)b->core.pos + 1;
    b->core.bin = (uint16_t)(4681 + b->core.pos / 16384);
}

// The MC tag of `b` follows its mate's CIGAR; gone when the mate is unmapped. No tag is added.
void fixMateCigar(bam1_t* b, const bam1_t* mate) {
    uint8_t* p = bam_aux_find(b, "MC");
    if (!p) return;
    // An unmapped mate has no CIGAR to describe.
    if (mate->core.flag & 0x4) {
        bam_aux_remove(b, p);
        return;
    }
    const std::string text = cigarToString(mate->core.n_cigar, bam_get_cigar(mate));
    // Skips rewriting the tag when it already says the same; a tag of another type is always
    // replaced.
    if (*p == 'Z' && text == bam_aux_string(p)) return;
    bam_aux_put(b, "MC", 'Z', (int)text.size() + 1, text.c_str());
}

}  // namespace

// Returns how many records are kept and sets dropped[i] to 1 for the others. The array itself is
// not changed, and a dropped record still serves as mate in the steps below.
int trimPrimerAndFixmate(const RawTransformHolder& holder, bam1_t** records, int n, int* dropped) {
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        bool keep = holder->apply(records[i], 0) != nullptr;
        dropped[i] = keep ? 0 : 1;
        kept += keep;
    }
    if (n < 2) return kept;
    bam1_t* r1 = nullptr;
    bam1_t* r2 = nullptr;
    for (int i = 0; i < n; ++i) {
        const uint16_t f = records[i]->core.flag;
        // Secondary and supplementary records can't stand for their read; they get their mate
        // fields from the primary at the end.
        if (f & 0x900) continue;
        if (f & 0x40)
            r1 = records[i];
        else if (f & 0x80)
            r2 = records[i];
    }
    if (!r1 || !r2) return kept;
    // An unmapped read whose mate is mapped is placed at its mate.
    for (auto [u, m] : {std::pair{r1, r2}, std::pair{r2, r1}}) {
        // Runs before the mate fields are filled in, as those copy the final positions. When both
        // are unmapped, each keeps its own place.
        if (!(u->core.flag & 0x4) || (m->core.flag & 0x4)) continue;
        if (u->core.tid != m->core.tid || u->core.pos != m->core.pos) {
            u->core.tid = m->core.tid;
            u->core.pos = m->core.pos;
        }
        u->core.mtid = m->core.tid;
        u->core.mpos = m->core.pos;
        m->core.mtid = m->core.tid;
        m->core.mpos = m->core.pos;
        placeAtOneBase(u);
    }
    r1->core.mtid = r2->core.tid;
    r1->core.mpos = r2->core.pos;
    r2->core.mtid = r1->core.tid;
    r2->core.mpos = r1->core.pos;
    bam_sync_mate_flags(r1->core.flag, r2->core.flag);
    r1->core.isize = bam_template_length(r1, r2);
    // The two reads of a pair carry the same template length with opposite signs.
    r2->core.isize = -r1->core.isize;
    fixMateCigar(r1, r2);
    fixMateCigar(r2, r1);
    for (int i = 0; i < n; ++i) {
        bam1_t* b = records[i];
        if (!(b->core.flag & 0x900)) continue;
        // The primary of the same read is chosen by the 0x40 and 0x80 bits, so its mate is this
        // record's mate too. A record with neither bit is left alone.
        const bam1_t* primary = (b->core.flag & 0x40) ? r1 : (b->core.flag & 0x80) ? r2 : nullptr;
        if (!primary) continue;
        b->core.mtid = primary->core.mtid;
        b->core.mpos = primary->core.mpos;
        b->core.isize = primary->core.isize;
    }
    return kept;
}

namespace {
TemplateReadFilterBuilder<TrimPrimerReadTransform> trimPrimerBuilder("TrimPrimerReadTransform",
                                                                     kInternalFilterGroup);
// The primer-alignment debugging switch is read at start-up with the registration.
const long ampliconSwitch = startupSwitches().dbg_amplicon_sw;
}  // namespace
