/*
 * Turns queued BAM records into CRAM containers and writes, renumbers or merges them. Queuing
 * copies the records and decides where slices and containers end. Encoding then makes two passes:
 * the first converts each record, fills some blocks directly and counts the values of each data
 * series; the second picks codecs from those counts, writes the remaining values, compresses the
 * blocks and builds the headers. One CramEncodeData per container carries the state between these
 * steps, so they must run in that order. Writing emits an encoded container whole, or its large
 * blocks first and its headers later, once the final record numbers are known.
 */
#include "readdata/cram/cram_encode.h"


#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Md5.h"
#include "base/io/IOHandle.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeaderInfo.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_compress.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/reads/BamRecord.h"

namespace {

// Size of the tables indexed by data series id and of those indexed by block content id. An
// external codec uses its series id as content id, so both share one numbering, and the ids
// written out as numbers here (up to 42) must stay below this size.
constexpr int kSeries = 47;

// One read feature: position in the read (1-based), code and its values (see addFeature's callers).
struct EncFeature {
    // Positions are written as differences within a record, so the features of one record must be
    // stored in read order.
    int32_t pos;
    char code;
    int32_t v1, v2;
};

// One record after conversion, holding what encodeRecordValues needs once the BAM copy is gone.
// Sequence and features are kept as offsets into the slice's vectors, not as pointers, because
// those vectors reallocate while later records are added.
struct EncRecord {
    // apos and aend are 1-based and inclusive: a read at BAM position 99 with 50 aligned bases has
    // apos 100 and aend 149.
    int32_t ref_id = -1, flags = 0, cram_flags = 0, len = 0, apos = 0, aend = 0, rg = -1, mqual = 0;
    // mate_line is the number of records between a read and its later mate in the same slice, set
    // on the earlier one: mates at indexes 3 and 7 give 3. mate_pos is 1-based, with 0 for no
    // position.
    int32_t mate_flags = 0, mate_pos = 0, tlen = 0, mate_ref = -1, mate_line = 0, tl = 0;
    int32_t seq = 0, feature = 0, nfeature = 0;
};

// Working state of one slice. Conversion appends to the vectors and to the directly filled blocks
// in record order, so records must be converted in order and one at a time.
struct EncSlice {
    int first = 0, count = 0;                 // records of the container
    CramSlice* cs = nullptr;                  // header, header block and (after building) blocks
    // Owned here until buildSlice moves the blocks into cs->block and clears the slots; without
    // the clearing the destructor would free them a second time.
    CramBlock* blk[kSeries] = {};             // blocks by content id while building
    std::vector<EncRecord> recs;
    std::vector<EncFeature> feats;
    std::string seq;
    // Mate tables: names of paired records copied into 8192-byte pages that never move, looked up by view.
    std::vector<std::unique_ptr<char[]>> namePages;
    size_t pageUsed = 8192;
    // The value is the index in recs of the latest record with that name. Secondary alignments
    // (flag 0x100) have a table of their own, so they are not paired with primary ones. The keys
    // point into namePages, which must outlive the entries.
    std::unordered_map<std::string_view, int> mates[2];
    std::string tagList;                      // one record's tag list, reused
    std::string_view poolName(const char* name, size_t n) {
        if (n > 8192) {
            namePages.emplace_back(new char[n]);
            memcpy(namePages.back().get(), name, n);
            return {namePages.back().get(), n};
        }
        // A name is not split over two pages: with 8190 bytes used, a 5-byte name opens a new page
        // and the last two bytes stay unused.
        if (pageUsed + n > 8192) {
            namePages.emplace_back(new char[8192]);
            pageUsed = 0;
        }
        char* p = namePages.back().get() + pageUsed;
        memcpy(p, name, n);
        pageUsed += n;
        return {p, n};
    }
    // Start of the previous record, the base of the counted position differences. It begins at the
    // slice's first start, which is also the base encodeRecordValues uses for sorted records.
    int64_t last_apos = 0;
    // Stays valid after the blocks have been released, so that cram_write_container_copy knows how
    // many bytes to copy for this slice.
    int64_t data_size = 0;                    // written bytes of the data blocks
    std::vector<CramIndexLine> runs;          // reference runs of a multi-reference slice (0-based starts)
    bool chunked = false;                     // data blocks written to a chunk and released
    ~EncSlice() {
        for (CramBlock* b : blk) cram_free_block(b);
        cram_free_slice(cs);
    }
};

}  // namespace

// All encoder state of one container. It is filled by cram_queue_record, converted and compressed
// by cram_encode_container, and afterwards holds the finished blocks and their sizes for the
// writing functions.
struct CramEncodeData {
    // record store
    std::vector<bam1_t*> recs;
    // These chunks own the memory of the queued records. The pointers in recs lead into them and
    // must not be freed singly.
    std::vector<void*> chunks;
    char* cur = nullptr;
    char* end = nullptr;
    // filling state
    int recs_per_slice = 10000, max_slices = 1;
    std::vector<int> slice_sizes;             // records per slice; the last is the one being filled
    int slices_closed = 0;
    // Number of records the open slice had when a reference change last left it open. The
    // difference from its present size is the length of the latest run on one reference: 30 then
    // and 75 now is a run of 45.
    int at_event = 0;
    // -2 means that no record has been queued yet. It has to differ from -1, which is a real value
    // for records without a reference.
    int cur_ref = -2;
    // Both apply to the container as a whole, because all its slices share one compression header.
    // One slice with several references or one step back in position settles it for all.
    bool multi_ref = false, pos_sorted = true;
    int64_t max_apos = 0, first_base = INT64_MAX, last_base = 0;
    int64_t bases = 0;
    // loaded reference (upper case)
    RefHandle* ref_handle = nullptr;          // null: the descriptor's
    // Set by each load that finds a record, even if no bases are fetched for it, since the slice
    // header takes its reference from here.
    int ref_id = -3;
    std::string ref;
    // 1-based and inclusive, with ref[0] being the base at ref_start. An empty range is held as
    // ref_end = ref_start - 1.
    int64_t ref_start = 0, ref_end = 0;
    // True also for an empty range, such as reads placed past the end of the reference. Their
    // bases are then stored literally.
    bool have_ref = false;
    // statistics, metrics, tags
    cram_stats stats[kSeries];
    // The container's own copy. Compression updates it here, and it goes back to the descriptor
    // only through cram_keep_container_metrics.
    CramMetrics metrics[kSeries];
    // Two tag letters and the type packed into 24 bits, so XA of type Z is 0x58415A. The set gives
    // the tag encoding map distinct keys in a fixed order.
    std::set<int32_t> tag_keys;
    // The distinct tag lists, each closed by a NUL, in the order of their numbers. A record refers
    // to its list by that number, so entries may only be appended.
    std::string td;
    std::unordered_map<std::string, int> td_hash;
    int next_tl = 0;
    // Indexed by series id. Null means that the series has no codec: it is left out of the
    // compression header, and trying to encode a value for it fails.
    CramCodec* codecs[kSeries] = {};
    // encoded
    std::vector<EncSlice*> slices;
    CramBlock* comp_hdr = nullptr;
    // Kept so that the header's bytes can be counted and copied after comp_hdr itself has been
    // released.
    int64_t comp_hdr_size = 0;
    // Set as the last step of a successful encoding. The write and renumber functions refuse to
    // work until then.
    bool encoded = false;
    bool chunked = false;
    std::string fail_text;

    ~CramEncodeData() {
        for (void* p : chunks) free(p);
        for (CramCodec* c : codecs) cram_codec_free(c);
        for (EncSlice* s : slices) delete s;
        cram_free_block(comp_hdr);
    }
};

void cram_free_encode_data(CramEncodeData* e) { delete e; }

// Takes effect at the next reference load, so it must be set before encoding. The handle is only
// borrowed and is not freed with the container's data.
void cram_set_container_ref(CramContainer* c, CramRef* ref) {
    if (c->enc) c->enc->ref_handle = ref;
}

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Small helpers

int64_t writtenSize(const CramFd* fd, const CramBlock* b) {
    // A raw block goes out at its uncompressed size, whatever comp_size says.
    const int32_t comp = b->method == RAW ? b->uncomp_size : b->comp_size;
    // Method and content type take a byte each, then come three variable-length numbers, the data
    // and, from version 3, a 4-byte checksum. A raw version 3 block with id 12 and 100 bytes takes
    // 2 + 3 + 4 + 100 = 109. Landmarks and copy lengths rest on this sum, so it must agree exactly
    // with what is written.
    return 2 + itf8_size(b->content_id) + itf8_size(comp) + itf8_size(b->uncomp_size) + (fd->version >= 0x300 ? 4 : 0) +
           comp;
}

bool growFor(CramBlock* b, size_t more) { return b->grow(b->byte + more); }

// Returns -1 so that callers can report and leave in one statement. Flags are added to those
// already set.
int fail(CramFd* fd, int flag) {
    fd->err_flags |= flag;
    return -1;
}

// The record store: records copied into 2 MiB chunks, each copy its head then its data.
bam1_t* storeRecord(CramEncodeData* e, const bam1_t* b) {
    // Rounded up to a multiple of 32: head and data of 150 bytes take 160. As chunks start on a
    // 32-byte boundary, each following record does too.
    const size_t need = (sizeof(bam1_t) + size_t(b->data_len) + 31) & ~size_t(31);
    if (!e->cur || size_t(e->end - e->cur) < need) {
        // A record too large for an ordinary chunk gets one sized for it. What was left of the
        // previous chunk stays unused.
        const size_t size = std::max<size_t>(size_t(2) << 20, need + 56);
        void* p = nullptr;
        if (posix_memalign(&p, 32, size) != 0) return nullptr;
        e->chunks.push_back(p);
        e->cur = static_cast<char*>(p);
        e->end = e->cur + size;
    }
    auto* copy = reinterpret_cast<bam1_t*>(e->cur);
    *copy = *b;
    // The struct copy above also copied the caller's data pointer. It must be redirected to the
    // bytes behind this head, or the stored record would depend on a buffer the caller may reuse.
    copy->data = reinterpret_cast<uint8_t*>(e->cur + sizeof(bam1_t));
    copy->m_data = b->data_len;
    if (b->data_len) memcpy(copy->data, b->data, size_t(b->data_len));
    e->cur += need;
    return copy;
}

// Frees all queued records at once. Callable only when all slices are converted, as conversion
// still reads the records. The cursor is reset too, because it points into freed memory.
void freeRecordStore(CramEncodeData* e) {
    for (void* p : e->chunks) free(p);
    e->chunks.clear();
    e->recs.clear();
    e->recs.shrink_to_fit();
    e->cur = e->end = nullptr;
}

CramContainer* newContainer(CramFd* fd) {
    CramContainer* c = cram_new_container(fd->seqs_per_slice, fd->slices_per_container);
    c->enc = new CramEncodeData();
    c->enc->recs_per_slice = fd->seqs_per_slice;
    c->enc->max_slices = fd->slices_per_container;
    // Taken before the first record is counted, so it equals the number of records ahead of this
    // container.
    c->record_counter = fd->record_counter;
    c->max_slice = fd->slices_per_container;
    // -2 stands for no reference so far, as in cur_ref.
    c->curr_ref = -2;
    for (int i = 0; i < kSeries; ++i)
        if (fd->metrics[i]) c->enc->metrics[i] = *fd->metrics[i];
    return c;
}

// Writes and frees a complete container of the descriptor.
int flushWhole(CramFd* fd, CramContainer* c) {
    cram_close_container(fd, c);
    int r = cram_encode_container(fd, c);
    if (r == 0) {
        // Runs after a successful encoding and before the write. A refusal is no error: the
        // descriptor then keeps its earlier metrics.
        cram_keep_container_metrics(fd, c, false);
        r = cram_write_encoded(fd, c, true);
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Queuing

bool cram_container_full(const CramContainer* c) {
    if (!c || !c->enc) return false;
    // Compares records, not slices, so slices cut short by a reference change do not count as
    // full. The product is taken in 64 bits to rule out overflow with large settings.
    return int64_t(c->enc->recs.size()) >= int64_t(c->enc->recs_per_slice) * c->enc->max_slices;
}

// Marks the slice being filled as closed. Calling it again, or on a container without records,
// changes nothing, which lets both flushWhole and cram_encode_container call it.
void cram_close_container(CramFd*, CramContainer* c) {
    CramEncodeData* e = c->enc;
    if (!e || e->slices_closed >= int(e->slice_sizes.size())) return;
    e->slices_closed = int(e->slice_sizes.size());
}

// Copies one record into the open slice, after deciding whether it needs a new slice or a new
// container. The decision is needed for the first record, for a full slice and for a change of
// reference. If the container has to end, it is encoded and written here, so an error may concern
// earlier records.
int cram_queue_record(CramFd* fd, const bam1_t* b) {
    if (!fd->ctr) fd->ctr = newContainer(fd);
    CramContainer* c = fd->ctr;
    CramEncodeData* e = c->enc;
    const int tid = b->core.tid;
    const int rps = e->recs_per_slice;
    const bool noSlice = e->slice_sizes.empty();
    const int n = noSlice ? 0 : e->slice_sizes.back();
    if (noSlice || n >= rps || (tid != e->cur_ref && e->cur_ref != -2)) {
        const int m = e->at_event;
        bool multi = false;
        if (fd->multi_seq_per_slice == 1) multi = true;
        else if (fd->multi_seq_per_slice == -1) {
            // In automatic mode, slices take several references once two successive runs were both
            // short. With 10000 records per slice the limit is 2509. An embedded reference rules
            // this out, as it belongs to a single reference.
            const int small = rps / 4 + 9;
            multi = n <= small && fd->last_slice != 0 && fd->last_slice <= small && !fd->embed_ref;
            if (multi && fd->verbose && !e->multi_ref) fprintf(stderr, "Multi-ref enabled for this container\n");
        }
        // In multi-reference mode a slice with room simply goes on across the reference change.
        // The position of the change is noted, so that the next run's length can be told. Major
        // version 1 does not take this path.
        if ((fd->version >> 8) != 1 && n < rps && fd->multi_seq_per_slice == 1 && !noSlice) {
            e->at_event = n;
        } else {
            if (e->cur_ref == -2) e->cur_ref = tid;
            if (!noSlice) e->slices_closed = int(e->slice_sizes.size());
            // The container ends when its slices are used up, or when the reference changes and
            // neither the container nor this decision allows several references. Otherwise just a
            // new slice is started in it.
            if (!noSlice && (e->slices_closed >= e->max_slices || (tid != e->cur_ref && !e->multi_ref && !multi))) {
                if (fd->verbose && !e->recs.empty())
                    fprintf(stderr, "Flush container %d/%d..%d\n", e->recs.front()->core.tid,
                            e->recs.front()->core.pos + 1, e->recs.back()->core.pos + 1);
                // Detached before flushing, because the container is freed below even if the flush
                // fails and the descriptor must not be left pointing at it.
                fd->ctr = nullptr;
                const int r = flushWhole(fd, c);
                cram_free_container(c);
                if (r < 0) return -1;
                c = fd->ctr = newContainer(fd);
                e = c->enc;
                e->cur_ref = tid;
            }
            e->slice_sizes.push_back(0);
            e->at_event = 0;
        }
        if (multi) {
            // Stays on for the descriptor, so later containers start out in multi-reference mode
            // as well.
            fd->multi_seq_per_slice = 1;
            e->multi_ref = true;
            // Positions fall back whenever the reference changes, so differences between them
            // cannot be used and absolute positions are written.
            e->pos_sorted = false;
        }
        // Length of the run just ended, in records. The next decision in automatic mode compares
        // it with the limit.
        fd->last_slice = n - m;
        e->cur_ref = tid;
    }
    // Counted after a possible flush, since a new container takes its starting number from this
    // counter.
    ++fd->record_counter;
    bam1_t* copy = storeRecord(e, b);
    if (!copy) return fail(fd, CRAMFD_MEMORY_ERROR);
    e->recs.push_back(copy);
    ++e->slice_sizes.back();
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Reference

int cram_load_container_ref(CramFd* fd, CramContainer* c, int first, int reload) {
    CramEncodeData* e = c->enc;
    // Without reload, a range already loaded is kept. A container on one reference therefore loads
    // once for all its slices.
    if (e->have_ref && !reload) return 0;
    e->have_ref = false;
    e->ref.clear();
    if (first >= int(e->recs.size())) return 0;
    const int r = e->recs[size_t(first)]->core.tid;
    // Noted before the early return, so that unmapped records and encoding without a reference
    // still give the slice header its reference id.
    e->ref_id = r;
    if (r < 0 || fd->no_ref) return 0;
    int64_t start = INT32_MAX, end = INT32_MIN;
    // Covers the unbroken run of records on this reference from first onward, across slice limits.
    // It takes the smallest start and the largest end, because the records need not be sorted.
    for (size_t i = size_t(first); i < e->recs.size() && e->recs[i]->core.tid == r; ++i) {
        const bam1_t* b = e->recs[i];
        start = std::min<int64_t>(start, int64_t(b->core.pos) + 1);
        // The end position is used as a 1-based last base. A record without CIGAR counts as a
        // single base.
        end = std::max<int64_t>(end, b->core.n_cigar ? int64_t(bam_end_pos(b)) : int64_t(b->core.pos) + 1);
    }
    // Alignments may run past the reference. The bases beyond its end have nothing to be compared
    // with and are stored literally.
    if (r < int(fd->refs.size())) end = std::min<int64_t>(end, fd->refs[size_t(r)].length);
    if (start < 1) start = 1;
    e->ref_start = start;
    // An empty range until the bases are in place. If the clamping above left nothing to fetch, it
    // stays that way and the load still succeeds.
    e->ref_end = start - 1;
    e->have_ref = true;
    if (end < start) return 0;
    const char* bases = cram_refs_fetch(fd, e->ref_handle, r, start, end, false);
    if (!bases) {
        fprintf(stderr, "Failed to load reference #%d %ld..%ld\n", r, long(start), long(end));
        e->have_ref = false;
        return fail(fd, CRAMFD_REFERENCE_ERROR);
    }
    // Built once. The comparison with the read works on whole bytes and unpacked reads are in
    // upper case, so a lower-case reference would make every base look like a mismatch. The MD5 is
    // also taken over this upper-case form.
    static const auto upper = [] {
        std::array<char, 256> t{};
        for (int i = 0; i < 256; ++i) t[size_t(i)] = char(toupper(i));
        return t;
    }();
    // copied in upper case
    const size_t len = size_t(end - start + 1);
    e->ref.resize(len);
    char* to = e->ref.data();
    for (size_t i = 0; i < len; ++i) to[i] = upper[uint8_t(bases[i])];
    // The fetched bases are given back as soon as they are copied. From here on only the
    // container's own copy is used.
    cram_refs_release(fd, e->ref_handle, bases);
    e->ref_end = end;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Record conversion

namespace {

// A, C, G, T 0..3, N 4, others 5.
int baseCode(uint8_t ch) {
    switch (ch) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        case 'N': case 'n': return 4;
        default: return 5;
    }
}

// The substitution code of read base q against reference base r ("CGTNAGTNACTNACGNACGT").
int substitutionCode(uint8_t r, uint8_t q) {
    // The code is the position of the read base in the row of the reference base: for reference C
    // the row is AGTN, so a read T gives 2. For a reference A, a read N gives 3. The matrix in the
    // compression header must describe the same order.
    static const auto codes = [] {
        static const char* const rows[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
        std::array<std::array<uint8_t, 256>, 5> t{};
        for (int row = 0; row < 5; ++row)
            for (int ch = 0; ch < 256; ++ch) {
                const char* p = strchr(rows[row], toupper(ch));
                t[size_t(row)][size_t(ch)] = uint8_t(p ? p - rows[row] : 0);
            }
        return t;
    }();
    int row = baseCode(r);
    // Reference letters other than A, C, G and T share the last row, which has no N. That is why
    // the caller stores an N against them as a literal base.
    if (row > 4) row = 4;
    return codes[size_t(row)][q];
}

// Counts a value that encodeRecordValues will write later. The codecs are chosen from these
// counts, so a written value that was not counted here may have no code, and a series without
// counts has no codec at all.
void put(CramEncodeData* e, int ds, int32_t v) { cram_stats_put(&e->stats[ds], v); }

void addFeature(CramEncodeData* e, EncSlice* s, EncRecord& r, int32_t pos, char code, int32_t v1, int32_t v2) {
    // The first feature of a record is counted from 0, as the last stored one belongs to another
    // record. Features at 5 and 9 give 5 and 4, the same differences encodeRecordValues computes.
    const int32_t prev = r.nfeature ? s->feats.back().pos : 0;
    s->feats.push_back({pos, code, v1, v2});
    ++r.nfeature;
    put(e, DS_FC, uint8_t(code));
    put(e, DS_FP, pos - prev);
}

// The quality goes straight into block 12 here, so the second pass writes just the code and
// position of a Q feature. The order of these calls is thus the order of the stored qualities.
void pushQuality(CramEncodeData* e, EncSlice* s, EncRecord& r, int q, uint8_t qual) {
    put(e, DS_QS, qual);
    s->blk[12]->append(&qual, 1);
    addFeature(e, s, r, q + 1, 'Q', qual, 0);
}

// Stores a base literally together with its quality. The quality is appended at once; the base
// goes through its codec in the second pass.
void pushBase(CramEncodeData* e, EncSlice* s, EncRecord& r, int q, uint8_t base, uint8_t qual) {
    put(e, DS_BA, base);
    put(e, DS_QS, qual);
    s->blk[12]->append(&qual, 1);
    addFeature(e, s, r, q + 1, 'B', base, qual);
}

// Gives the content id of the block that collects a text tag, so that similar values are
// compressed together. buildCompressionHeader calls it as well, and readers find the values by
// what is declared there, so both uses must give the same answer.
int tagGroup(const char* k) {
    auto is = [&](const char* t) { return k[0] == t[0] && k[1] == t[1]; };
    if (is("OQ")) return 2;
    if (is("BQ")) return 3;
    if (is("BD")) return 4;
    if (is("BI")) return 5;
    if (is("Q2") || is("U2") || is("QT") || is("CQ")) return 7;
    if (is("CS") || is("BC") || is("E2") || is("R2") || is("RT")) return 8;
    return 9;
}

// Bytes per element of a B array. 0 marks an unknown sub-type, which encodeAux rejects because it
// could not find the end of the value.
int elementSize(uint8_t sub) {
    switch (sub) {
        case 'c': case 'C': return 1;
        case 's': case 'S': return 2;
        case 'i': case 'I': case 'f': return 4;
        default: return 0;
    }
}

// Returns the block with this content id and makes it on first use. The id is an index into blk,
// so it must be below kSeries. Blocks that stay empty are dropped in buildSlice.
CramBlock* slotBlock(EncSlice* s, int id) {
    if (!s->blk[id]) s->blk[id] = cram_new_block(EXTERNAL, id);
    return s->blk[id];
}

// The record's tags into the slice's tag blocks and the container's tag dictionary; the "RG" value in rg.
int encodeAux(CramFd* fd, CramEncodeData* e, EncSlice* s, const bam1_t* b, EncRecord& r, std::string& rg) {
    const uint8_t* p = bam_get_aux(b);
    const uint8_t* end = b->data + b->data_len;
    const size_t auxSize = size_t(end - p);
    const size_t room = size_t(1.34 * double(auxSize)) + 1;
    // Also ensures that block 1 exists, as fixed-size values below are appended to it directly.
    growFor(slotBlock(s, 1), room);
    std::string& list = s->tagList;
    list.clear();
    rg.clear();
    bool haveRg = false;
    while (end - p >= 3) {
        const char key[2] = {char(p[0]), char(p[1])};
        const uint8_t type = p[2];
        const uint8_t* v = p + 3;
        size_t vlen;
        switch (type) {
            case 'A': case 'c': case 'C': vlen = 1; break;
            case 's': case 'S': vlen = 2; break;
            case 'i': case 'I': case 'f': vlen = 4; break;
            case 'd': vlen = 8; break;
            case 'Z': case 'H': {
                // The search is limited to the record's own bytes. The length found includes the
                // NUL, which is stored with the value.
                const void* z = memchr(v, 0, size_t(end - v));
                if (!z) return fail(fd, CRAMFD_FILE_ERROR);
                vlen = size_t(static_cast<const uint8_t*>(z) - v) + 1;
                break;
            }
            case 'B': {
                if (end - v < 5) return fail(fd, CRAMFD_FILE_ERROR);
                const int es = elementSize(v[0]);
                if (!es) {
                    fprintf(stderr, "Unknown sub-type '%c' for aux type 'B'\n", v[0]);
                    return fail(fd, CRAMFD_FILE_ERROR);
                }
                uint32_t count;
                memcpy(&count, v + 1, 4);
                // Sub-type and count take 5 bytes before the elements: three elements of type S
                // give 5 + 6 = 11. Computed in size_t, so a huge count is caught by the length
                // test below and does not wrap around.
                vlen = 5 + size_t(count) * size_t(es);
                break;
            }
            default:
                fprintf(stderr, "Unknown aux type '%c'\n", type);
                return fail(fd, CRAMFD_FILE_ERROR);
        }
        if (size_t(end - v) < vlen) return fail(fd, CRAMFD_FILE_ERROR);
        // Moved on before the value is handled, so that each continue below goes on with the next
        // tag.
        p = v + vlen;
        if (key[0] == 'R' && key[1] == 'G' && type == 'Z') {
            // Travels as the read-group number; a name without @RG line stays a tag, or it would be lost.
            rg.assign(reinterpret_cast<const char*>(v), vlen - 1);
            // A known read group is left out of the tag list; the caller stores its number
            // instead.
            if (fd->header && samheader_find_rg(fd->header, rg.c_str())) {
                haveRg = true;
                continue;
            }
            // Emptied so that the caller does not take the name for a known read group.
            rg.clear();
        }
        // MD is not stored, and neither is NM below when it holds a single character or number. NM
        // of another type is an error.
        if (key[0] == 'M' && key[1] == 'D' && type == 'Z') continue;
        if (key[0] == 'N' && key[1] == 'M') {
            if (type == 'A' || type == 'c' || type == 'C' || type == 's' || type == 'S' || type == 'i' || type == 'I' ||
                type == 'f')
                continue;
            fprintf(stderr, "Unhandled type code for NM tag\n");
            return fail(fd, CRAMFD_FILE_ERROR);
        }
        // Rejected with a message, as there is no entry for this type in the tag encoding map.
        if (type == 'd') {
            fprintf(stderr, "CRAM output cannot store tag %.2s of type d (read %s)\n", key, bam_get_qname(b));
            return fail(fd, CRAMFD_FILE_ERROR);
        }
        // Three bytes per tag, in the record's own order. Two records with the same tags in a
        // different order therefore get different lists.
        list.push_back(key[0]);
        list.push_back(key[1]);
        list.push_back(char(type));
        if (type == 'Z' || type == 'H') {
            CramBlock* t = slotBlock(s, type == 'H' ? 9 : tagGroup(key));
            growFor(t, vlen + 1);
            t->append(v, vlen);
            // The tab is the stop byte declared for text tags in the compression header. It
            // follows the value's NUL.
            const uint8_t tab = 9;
            t->append(&tab, 1);
        } else if (type == 'B') {
            // The tags FZ and ZM have a block of their own. The choice is repeated in
            // buildCompressionHeader and must be changed in both places together.
            CramBlock* t = slotBlock(s, (key[0] == 'F' && key[1] == 'Z') || (key[0] == 'Z' && key[1] == 'M') ? 6 : 1);
            growFor(t, vlen + 5);
            // Arrays vary in length, so each is preceded by its size in bytes in the same block.
            // That number takes up to 5 bytes, hence the extra room.
            itf8_put_blk(t, int32_t(vlen));
            t->append(v, vlen);
        } else {
            // No length is stored: the type, which is part of the tag key, fixes it.
            s->blk[1]->append(v, vlen);
        }
    }
    (void)haveRg;
    // A list seen before reuses its number. A new one gets the next number and is appended to td,
    // so numbers and places in td stay in step. A record without tags uses the empty list, which
    // has a number like the others.
    auto it = e->td_hash.find(list);
    if (it != e->td_hash.end()) {
        r.tl = it->second;
    } else {
        r.tl = e->next_tl++;
        // a list seen before has its keys in already
        for (size_t k = 0; k + 2 < list.size(); k += 3)
            e->tag_keys.insert(int32_t(uint8_t(list[k])) << 16 | int32_t(uint8_t(list[k + 1])) << 8 | uint8_t(list[k + 2]));
        e->td_hash.emplace(list, r.tl);
        e->td += list;
        e->td.push_back('\0');
    }
    put(e, DS_TL, r.tl);
    return 0;
}

// Indexed by BAM's 4-bit base code, so 1, 2, 4 and 8 give A, C, G and T, and 15 gives N.
const char kSeqLetters[] = "=ACMGRSVTWYHKDBN";

// Converts one BAM record in the first pass. Names, qualities, tag values, longer insertions and
// soft clips go straight into their blocks; the other values are kept in the record and counted.
// What is counted here has to match what encodeRecordValues writes. Returns -1 for malformed tags
// or a CIGAR that does not fit the sequence.
int processOneRead(CramFd* fd, CramContainer* c, EncSlice* s, int index, const bam1_t* b) {
    CramEncodeData* e = c->enc;
    EncRecord& r = s->recs[size_t(index)];
    r = EncRecord();
    r.len = b->core.l_qseq;
    std::string rg;
    if (encodeAux(fd, e, s, b, r, rg) < 0) return -1;
    r.rg = -1;
    if (!rg.empty() && fd->header) {
        SamHeaderReadGroup* g = samheader_find_rg(fd->header, rg.c_str());
        if (g) r.rg = g->index;
    }
    put(e, DS_RG, r.rg);
    r.ref_id = b->core.tid;
    put(e, DS_RI, r.ref_id);
    r.flags = b->core.flag;
    // Without a CIGAR there is nothing to compare with the reference, so the read is stored as
    // unmapped, with its bases as they are.
    if (b->core.n_cigar == 0) r.flags |= 4;
    put(e, DS_BF, fd->bam_flag_swap[r.flags & 0xfff]);
    // Without a reference before version 3, each aligned base is stored with its own quality, so
    // no separate quality string is needed. In the other cases the string is stored whole.
    r.cram_flags = fd->no_ref && fd->version < 0x300 ? 0 : CRAM_FLAG_PRESERVE_QUAL_SCORES;
    // Tells readers that the bases are absent. The length is still set further down, from the
    // CIGAR.
    if (fd->version >= 0x300 && r.len <= 0) r.cram_flags |= CRAM_FLAG_NO_SEQ;
    if (r.len > 0) e->bases += r.len;
    r.apos = b->core.pos + 1;
    if (e->pos_sorted) {
        // One step back switches the whole container to absolute positions. The differences
        // counted so far are then ignored by chooseCodecs. In order, starts 100 and 130 at the
        // head of a slice count as 0 and 30.
        if (r.apos < s->last_apos) {
            e->pos_sorted = false;
        } else {
            put(e, DS_AP, int32_t(r.apos - s->last_apos));
            s->last_apos = r.apos;
        }
    }
    e->max_apos = std::max<int64_t>(e->max_apos, r.apos);
    const char* name = bam_get_qname(b);
    // Includes the closing NUL, which is the stop byte declared for names.
    const size_t nameLen = strnlen(name, b->core.l_qname) + 1;
    CramBlock* names = slotBlock(s, 11);
    names->append(name, nameLen);
    put(e, DS_RN, int32_t(nameLen));
    r.seq = int32_t(s->seq.size());
    if (r.len > 0) {
        // two letters per packed byte
        static const auto pairs = [] {
            std::array<std::array<char, 2>, 256> t{};
            for (int i = 0; i < 256; ++i) t[size_t(i)] = {kSeqLetters[i >> 4], kSeqLetters[i & 15]};
            return t;
        }();
        const uint8_t* packed = bam_get_seq(b);
        // One letter more than needed, because letters are unpacked in pairs: a read of 5 bases
        // writes 6. The surplus letter is cut off afterwards.
        s->seq.resize(s->seq.size() + size_t(r.len) + 1);
        char* to = s->seq.data() + r.seq;
        for (int i = 0; i < (r.len + 1) / 2; ++i) memcpy(to + 2 * i, pairs[packed[i]].data(), 2);
        s->seq.resize(s->seq.size() - 1);
    }
    // Taken after the growth above, which may have moved the string. It stays valid for the rest
    // of this call, as nothing is added to s->seq until the next record.
    const char* seq = s->seq.data() + r.seq;
    const uint8_t* qual = bam_get_qual(b);
    const bool hasBases = r.len > 0;
    int q = 0;
    if (r.flags & 4) {
        // An unmapped read has no features that could carry qualities, so the whole string is
        // stored in all versions.
        r.cram_flags |= CRAM_FLAG_PRESERVE_QUAL_SCORES;
        r.aend = r.apos;
        for (int i = 0; i < r.len; ++i) put(e, DS_BA, uint8_t(seq[i]));
        q = r.len;
    } else {
        r.feature = int32_t(s->feats.size());
        // The last reference position used so far, so the next base aligns to p + 1. With apos 100
        // it starts at 99, and after 50 aligned bases it is 149, the end of the read.
        int64_t p = r.apos - 1;
        const uint32_t* cigar = bam_get_cigar(b);
        const bool v3 = fd->version >= 0x300;
        for (int k = 0; k < b->core.n_cigar; ++k) {
            const uint32_t op = cigar[k] & 0xf;
            const int l = int(cigar[k] >> 4);
            if (op > 8) continue;
            switch (op) {
                case BAM_CINS: {
                    // Checked before the bases are read, so that a CIGAR longer than the sequence
                    // cannot run past it. Without bases, N letters take their place.
                    if (hasBases && q + l > r.len) goto lengthMismatch;
                    // A single inserted base is coded like other literal bases. Longer insertions,
                    // and those of length 0, go into block 13.
                    if (l == 1) {
                        const uint8_t base = hasBases ? uint8_t(seq[q]) : 'N';
                        addFeature(e, s, r, q + 1, 'i', base, 0);
                        put(e, DS_BA, base);
                    } else {
                        CramBlock* ins = slotBlock(s, 13);
                        addFeature(e, s, r, q + 1, 'I', int32_t(ins->byte), l);
                        growFor(ins, size_t(l) + 1);
                        if (hasBases) ins->append(seq + q, size_t(l));
                        else for (int i = 0; i < l; ++i) ins->append("N", 1);
                        // Appends the one NUL byte of the empty string, which is the stop byte
                        // declared for this block.
                        ins->append("", 1);
                    }
                    if (fd->no_ref && hasBases)
                        for (int i = 0; i < l; ++i) pushQuality(e, s, r, q + i, qual[q + i]);
                    q += l;
                    break;
                }
                case BAM_CDEL:
                    addFeature(e, s, r, q + 1, 'D', l, 0);
                    put(e, DS_DL, l);
                    // A deletion moves along the reference but not along the read, so the
                    // following features start at the same read position.
                    p += l;
                    break;
                case BAM_CREF_SKIP:
                    addFeature(e, s, r, q + 1, 'N', l, 0);
                    put(e, DS_RS, l);
                    p += l;
                    break;
                case BAM_CSOFT_CLIP: {
                    if (hasBases && q + l > r.len) goto lengthMismatch;
                    CramBlock* sc = slotBlock(s, 14);
                    // The text is already in block 14 in reading order. The offset and length are
                    // kept with the feature, but the second pass writes neither.
                    addFeature(e, s, r, q + 1, 'S', int32_t(sc->byte), l);
                    growFor(sc, size_t(l) + 1);
                    if (hasBases) sc->append(seq + q, size_t(l));
                    else for (int i = 0; i < l; ++i) sc->append("N", 1);
                    sc->append("", 1);
                    // Only when the quality string is not stored whole; otherwise it already
                    // covers these bases.
                    if (fd->no_ref && !(r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES))
                        for (int i = 0; i < l; ++i) pushQuality(e, s, r, q + i, hasBases ? qual[q + i] : 255);
                    q += l;
                    break;
                }
                case BAM_CHARD_CLIP:
                    addFeature(e, s, r, q + 1, 'H', l, 0);
                    put(e, DS_HC, l);
                    break;
                case BAM_CPAD:
                    addFeature(e, s, r, q + 1, 'P', l, 0);
                    put(e, DS_PD, l);
                    break;
                default: {   // M, =, X
                    // Only the positions advance. With no bases to compare, no difference from the
                    // reference is recorded.
                    if (!hasBases) {
                        p += l;
                        q += l;
                        break;
                    }
                    if (q + l > r.len) goto lengthMismatch;
                    if (fd->no_ref) {
                        if (v3) {
                            // One feature for the whole stretch: v1 is the offset of its bases in
                            // the slice's sequence and v2 their number. It carries no qualities,
                            // which is why the quality string is kept in this case.
                            addFeature(e, s, r, q + 1, 'b', r.seq + q, l);
                        } else {
                            for (int i = 0; i < l; ++i) pushBase(e, s, r, q + i, uint8_t(seq[q + i]), qual[q + i]);
                        }
                        p += l;
                        q += l;
                        break;
                    }
                    // Number of bases covered by the loaded reference. With p at 149, ref_end at
                    // 155 and an operation of 10, six bases are compared and four are stored
                    // literally.
                    int64_t kk = std::min<int64_t>(l, e->have_ref ? e->ref_end - p : 0);
                    if (kk < 0) kk = 0;
                    // The loaded range starts further on, so nothing can be compared and the
                    // pointer below would lie before the buffer.
                    if (p + 1 < e->ref_start) kk = 0;
                    int i = 0;
                    const char* refAt = kk > 0 ? e->ref.data() + (p + 1 - e->ref_start) : nullptr;
                    const char* seqAt = seq + q;
                    for (; i < kk; ++i) {
                        // skip eight matching bases at a time
                        while (i + 8 <= kk) {
                            uint64_t x, y;
                            // Copied through memcpy because neither position need be aligned to 8
                            // bytes.
                            memcpy(&x, refAt + i, 8);
                            memcpy(&y, seqAt + i, 8);
                            if (x != y) break;
                            i += 8;
                        }
                        // The skipping may have used up the stretch. Without this test the base
                        // after it would be read.
                        if (i == kk) break;
                        const uint8_t R = uint8_t(refAt[i]);
                        const uint8_t Q = uint8_t(seqAt[i]);
                        if (R == Q) continue;
                        const int qc = baseCode(Q), rc = baseCode(R);
                        // A substitution code exists for A, C, G or T in the read, and for N
                        // against one of those four. Other letters, and N against an unusual
                        // reference letter, are stored as they are. Equal bases were passed over
                        // above, so the code looked up here is in its row.
                        if (qc < 4 || (qc == 4 && rc < 4)) {
                            const int code = substitutionCode(R, Q);
                            addFeature(e, s, r, q + i + 1, 'X', code, 0);
                            put(e, DS_BS, code);
                        } else {
                            pushBase(e, s, r, q + i, Q, qual[q + i]);
                        }
                    }
                    for (; i < l; ++i) pushBase(e, s, r, q + i, uint8_t(seq[q + i]), qual[q + i]);
                    p += l;
                    q += l;
                    break;
                }
            }
        }
        // Catches a CIGAR shorter than the sequence. The label inside serves the checks above that
        // find one too long.
        if (hasBases && q != r.len) {
        lengthMismatch:
            fprintf(stderr, "CIGAR and query sequence are of different length\n");
            return fail(fd, CRAMFD_FILE_ERROR);
        }
        // Limited to the loaded reference, as an alignment may reach past its end.
        r.aend = int32_t(e->have_ref ? std::min<int64_t>(p, e->ref_end) : p);
        // Counted for mapped reads even when 0, since the second pass writes the number for each
        // of them.
        put(e, DS_FN, r.nfeature);
    }
    // qualities
    if (r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES) {
        // Follows the qualities appended with single features of this record, so block 12 holds a
        // record's feature qualities first and then its full string.
        CramBlock* qb = s->blk[12];
        if (hasBases) {
            qb->append(qual, size_t(r.len));
        } else {
            growFor(qb, size_t(q));
            for (int i = 0; i < q; ++i) qb->append("\xff", 1);
            // A mapped record without bases takes its length from the CIGAR, and its qualities are
            // filled with 0xff, BAM's value for absent ones.
            r.len = q;
        }
    } else if (!hasBases) {
        r.len = q;
    }
    // Counted only here because the length may just have been replaced.
    put(e, DS_RL, r.len);
    // mates
    bool detached = true;
    if (b->core.flag & 1) {
        auto& table = s->mates[(b->core.flag & 0x100) ? 1 : 0];
        const std::string_view key = s->poolName(name, nameLen - 1);
        auto it = table.find(key);
        if (it == table.end()) {
            table.emplace(key, index);
        } else {
            // The earlier record with this name is a candidate mate. The two are linked only if
            // all mate fields of both follow from the two records themselves, since a linked pair
            // stores none of them. If one differs, both keep their explicit fields.
            const int pi = it->second;
            EncRecord& m = s->recs[size_t(pi)];
            // Length from the leftmost start to the rightmost end. Mates at 100-149 and 300-349
            // give 349 - 100 + 1 = 250.
            const int64_t t = int64_t(std::max(r.aend, m.aend)) - std::min(r.apos, m.apos) + 1;
            // The left read has the positive length and the right one the negative. If both start
            // at the same place, the read flagged as first (0x40) takes the positive one.
            const int sign = (r.apos > m.apos || (r.apos == m.apos && !(b->core.flag & 0x40))) ? -1 : 1;
            const int msign = -sign;
            const int32_t matePos = b->core.mpos < 0 ? 0 : b->core.mpos + 1;
            const bool ok = int64_t(b->core.isize) == sign * t && matePos == m.apos &&
                            bool(b->core.flag & 8) == bool(m.flags & 4) && bool(b->core.flag & 0x20) == bool(m.flags & 0x10) &&
                            int64_t(m.tlen) == msign * t && m.mate_pos == r.apos &&
                            bool(m.flags & 8) == bool(m.mate_flags & 2) && bool(m.flags & 0x20) == bool(m.mate_flags & 1) &&
                            !(m.flags & 0x800) && !(b->core.flag & 0x800) && (m.cram_flags & CRAM_FLAG_DETACHED) &&
                            m.ref_id == r.ref_id && b->core.mtid == m.ref_id && m.mate_ref == r.ref_id;
            if (ok) {
                r.mate_pos = m.apos;
                r.tlen = int32_t(sign * t);
                r.mate_flags = ((m.flags & 8) ? 2 : 0) | ((m.flags & 0x20) ? 1 : 0);
                // The earlier record was counted as detached when it was converted. Its mate
                // fields will not be written now, so their counts are withdrawn, and its flags are
                // counted again with their new value.
                cram_stats_del(&e->stats[DS_NP], m.mate_pos);
                cram_stats_del(&e->stats[DS_MF], m.mate_flags);
                cram_stats_del(&e->stats[DS_TS], m.tlen);
                cram_stats_del(&e->stats[DS_NS], m.mate_ref);
                r.cram_flags &= ~CRAM_FLAG_DETACHED;
                put(e, DS_CF, r.cram_flags);
                cram_stats_del(&e->stats[DS_CF], m.cram_flags);
                // Losing the detached flag also ends this record's search for a mate: the test
                // above requires it, so a further record with the same name cannot be linked to
                // this one.
                m.cram_flags = (m.cram_flags & ~CRAM_FLAG_DETACHED) | CRAM_FLAG_MATE_DOWNSTREAM;
                put(e, DS_CF, m.cram_flags);
                m.mate_line = index - pi - 1;
                put(e, DS_NF, m.mate_line);
                // The latest record takes over the name, so the next one with it is compared with
                // its nearest predecessor.
                it->second = index;
                detached = false;
            } else {
                it->second = index;
            }
        }
    }
    r.mate_ref = b->core.mtid;
    // Stores the mate fields as the BAM record gives them, for unpaired reads too. They are
    // counted here and withdrawn again if a later mate is linked.
    if (detached) {
        r.mate_flags = ((b->core.flag & 8) ? 2 : 0) | ((b->core.flag & 0x20) ? 1 : 0);
        put(e, DS_MF, r.mate_flags);
        r.mate_pos = b->core.mpos < 0 ? 0 : b->core.mpos + 1;
        put(e, DS_NP, r.mate_pos);
        r.tlen = b->core.isize;
        put(e, DS_TS, r.tlen);
        r.cram_flags |= CRAM_FLAG_DETACHED;
        put(e, DS_CF, r.cram_flags);
        put(e, DS_NS, b->core.mtid);
    }
    r.mqual = b->core.qual;
    put(e, DS_MQ, r.mqual);
    if (!(r.flags & 4)) {
        e->first_base = std::min<int64_t>(e->first_base, r.apos);
        e->last_base = std::max<int64_t>(e->last_base, r.aend);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Codecs, slices, headers

struct SeriesKind {
    int id;
    int kind;
};
// The series whose codec follows from the counted values. Positions, names, qualities, insertions,
// soft clips and base stretches are absent because chooseCodecs sets them up itself.
const SeriesKind kChosen[] = {{DS_BF, VALUE_INT}, {DS_CF, VALUE_INT}, {DS_RG, VALUE_INT}, {DS_MQ, VALUE_INT},
                              {DS_NS, VALUE_INT}, {DS_MF, VALUE_INT}, {DS_TS, VALUE_INT}, {DS_NP, VALUE_INT},
                              {DS_NF, VALUE_INT}, {DS_RL, VALUE_INT}, {DS_FN, VALUE_INT}, {DS_FC, VALUE_BYTE},
                              {DS_FP, VALUE_INT}, {DS_DL, VALUE_INT}, {DS_BA, VALUE_BYTE}, {DS_BS, VALUE_BYTE},
                              {DS_TL, VALUE_INT}, {DS_RI, VALUE_INT}, {DS_RS, VALUE_INT}, {DS_PD, VALUE_INT},
                              {DS_HC, VALUE_INT}};

CramCodec* chosenCodec(CramFd* fd, cram_stats* st, int id, int kind) {
    // Has to run before nvals is read. The line order matters even though the result is unused for
    // an empty series.
    const int codec = cram_stats_encoding(fd, st);
    if (st->nvals == 0) return nullptr;
    const int32_t cid = id;
    // An external codec gets the series id as the content id of its block, which buildSlice relies
    // on when it creates and connects the blocks.
    return cram_codec_new_encoder(codec, st, kind, codec == E_EXTERNAL ? &cid : nullptr, fd->version);
}

void chooseCodecs(CramFd* fd, CramContainer* c) {
    CramEncodeData* e = c->enc;
    for (const SeriesKind& k : kChosen) e->codecs[k.id] = chosenCodec(fd, &e->stats[k.id], k.id, k.kind);
    if (e->pos_sorted) {
        e->codecs[DS_AP] = chosenCodec(fd, &e->stats[DS_AP], DS_AP, VALUE_INT);
    } else {
        // Absolute positions are written in a fixed number of bits, so the codec needs their
        // range, from 0 to the largest start seen in any slice.
        const int32_t mm[2] = {0, int32_t(std::min<int64_t>(e->max_apos, INT32_MAX))};
        e->codecs[DS_AP] = cram_codec_new_encoder(E_BETA, nullptr, VALUE_INT, mm, fd->version);
    }
    // Stop byte and block for names, insertions and soft clips, and the block for qualities.
    // processOneRead has already filled these blocks, so these codecs serve to describe them in
    // the compression header and encode nothing.
    const int32_t rn[2] = {0, 11}, in[2] = {0, 13}, sc[2] = {0, 14}, qs = 12;
    e->codecs[DS_RN] = cram_codec_new_encoder(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTES, rn, fd->version);
    e->codecs[DS_QS] = cram_codec_new_encoder(E_EXTERNAL, nullptr, VALUE_BYTE, &qs, fd->version);
    e->codecs[DS_IN] = cram_codec_new_encoder(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTES, in, fd->version);
    e->codecs[DS_SC] = cram_codec_new_encoder(E_BYTE_ARRAY_STOP, nullptr, VALUE_BYTES, sc, fd->version);
    if (fd->version >= 0x300) {
        static const int32_t c42 = 42, c37 = 37;
        // Lengths of base stretches go to block 42 and their letters to block 37. buildSlice
        // creates both blocks whenever this codec exists.
        CramByteArrayLenParams p{E_EXTERNAL, &c42, E_EXTERNAL, &c37};
        e->codecs[DS_BB] = cram_codec_new_encoder(E_BYTE_ARRAY_LEN, nullptr, VALUE_BYTES, &p, fd->version);
    }
}

// Makes a new header block from the slice header's values. It is also called after renumbering, as
// the record counter is stored in a variable number of bytes and cannot be changed in place.
CramBlock* encodeSliceHeader(CramFd* fd, const CramSliceHeader* h) {
    CramBlock* b = cram_new_block(MAPPED_SLICE, 0);
    // An ITF8 number takes at most 5 bytes, so this leaves room for all block ids besides the
    // fixed part.
    if (!b->grow(size_t(56 + 5 * (h->num_blocks + 1)))) {
        cram_free_block(b);
        return nullptr;
    }
    itf8_put_blk(b, h->ref_seq_id);
    itf8_put_blk(b, h->ref_seq_start);
    itf8_put_blk(b, h->ref_seq_span);
    itf8_put_blk(b, h->num_records);
    if (fd->version >= 0x300) {
        uint8_t buf[9];
        b->append(buf, size_t(ltf8_put(buf, h->record_counter)));
    } else {
        itf8_put_blk(b, int32_t(h->record_counter));
    }
    itf8_put_blk(b, h->num_blocks);
    itf8_put_blk(b, h->num_content_ids);
    for (int32_t id : h->block_content_ids) itf8_put_blk(b, id);
    itf8_put_blk(b, h->ref_base_id);
    b->append(h->md5, 16);
    // The sizes are set before the checksum, which has to cover the finished block.
    b->uncomp_size = b->comp_size = int32_t(b->byte);
    cram_block_update_crc(fd, b);
    return b;
}

// Second pass: writes the counted values of a slice through the codecs. Values of several series
// share the bit stream of the core block, so readers must meet them in exactly this order. Changes
// here need the matching change in the counting done by processOneRead.
int encodeRecordValues(CramFd* fd, CramContainer* c, EncSlice* s) {
    CramEncodeData* e = c->enc;
    CramCodec** k = e->codecs;
    CramSlice* cs = s->cs;
    const bool multi = cs->hdr->ref_seq_id == -2;
    int64_t prevApos = cs->hdr->ref_seq_start;
    // A missing codec is an error here. It means that a value is to be written for a series in
    // which none was counted.
    auto I = [&](int ds, int32_t v) { return k[ds] ? k[ds]->encode(cs, &v, 1) : -1; };
    auto B = [&](int ds, uint8_t v) { return k[ds] ? k[ds]->encode(cs, &v, 1) : -1; };
    for (const EncRecord& r : s->recs) {
        // Errors are gathered and tested once per record, so the remaining values of a record may
        // still be written after one has failed.
        int err = 0;
        err |= I(DS_BF, fd->bam_flag_swap[r.flags & 0xfff]);
        err |= I(DS_CF, r.cram_flags);
        // Other slices have their one reference in the slice header.
        if (multi) err |= I(DS_RI, r.ref_id);
        err |= I(DS_RL, r.len);
        if (e->pos_sorted) {
            err |= I(DS_AP, int32_t(r.apos - prevApos));
            prevApos = r.apos;
        } else {
            err |= I(DS_AP, r.apos);
        }
        err |= I(DS_RG, r.rg);
        // Three cases: a detached record writes its mate fields, an earlier linked mate writes the
        // distance to the later one, and the later mate writes nothing.
        if (r.cram_flags & CRAM_FLAG_DETACHED) {
            err |= I(DS_MF, r.mate_flags);
            err |= I(DS_NS, r.mate_ref);
            err |= I(DS_NP, r.mate_pos);
            err |= I(DS_TS, r.tlen);
        } else if (r.cram_flags & CRAM_FLAG_MATE_DOWNSTREAM) {
            err |= I(DS_NF, r.mate_line);
        }
        err |= I(DS_TL, r.tl);
        if (r.flags & 4) {
            if (r.len > 0) err |= k[DS_BA] ? k[DS_BA]->encode(cs, s->seq.data() + r.seq, r.len) : -1;
        } else {
            err |= I(DS_FN, r.nfeature);
            int32_t prev = 0;
            for (int f = 0; f < r.nfeature; ++f) {
                const EncFeature& x = s->feats[size_t(r.feature + f)];
                err |= B(DS_FC, uint8_t(x.code));
                err |= I(DS_FP, x.pos - prev);
                prev = x.pos;
                switch (x.code) {
                    case 'B': case 'i': err |= B(DS_BA, uint8_t(x.v1)); break;
                    case 'D': err |= I(DS_DL, x.v1); break;
                    case 'H': err |= I(DS_HC, x.v1); break;
                    case 'N': err |= I(DS_RS, x.v1); break;
                    case 'P': err |= I(DS_PD, x.v1); break;
                    case 'X': err |= B(DS_BS, uint8_t(x.v1)); break;
                    case 'b': err |= k[DS_BB] ? k[DS_BB]->encode(cs, s->seq.data() + x.v1, x.v2) : -1; break;
                    // Text and qualities of these features were put into their blocks during
                    // conversion, so code and position are all that is left to write.
                    case 'I': case 'Q': case 'S': break;
                    default:
                        fprintf(stderr, "unhandled feature code %c\n", x.code);
                        return -1;
                }
            }
            err |= I(DS_MQ, r.mqual);
        }
        if (err) return -1;
    }
    return 0;
}

// Turns a converted slice into finished blocks: creates the blocks, encodes the values,
// compresses, drops what is empty and builds the header. Slices must be built in order, since each
// continues the container's record count.
int buildSlice(CramFd* fd, CramContainer* c, EncSlice* s) {
    CramEncodeData* e = c->enc;
    CramSliceHeader* h = s->cs->hdr;
    // Only a slice on a single real reference can embed it. Block 10 then holds the bases.
    h->ref_base_id = fd->embed_ref && h->ref_seq_id != -1 && h->ref_seq_id != -2 && e->have_ref ? 10 : -1;
    // num_records still holds the sum of the earlier slices. For a container starting at 20000
    // with slices of 10000 records, the slices start at 20000 and 30000.
    h->record_counter = c->record_counter + c->num_records;
    c->num_records += h->num_records;
    s->blk[0] = cram_new_block(CORE, 0);
    if (h->ref_base_id == 10) {
        CramBlock* rb = slotBlock(s, 10);
        // The slice may reach beyond the loaded range, so only the part lying in both is embedded.
        const int64_t from = std::max<int64_t>(h->ref_seq_start, e->ref_start);
        const int64_t to = std::min<int64_t>(int64_t(h->ref_seq_start) + h->ref_seq_span - 1, e->ref_end);
        if (to >= from) rb->append(e->ref.data() + (from - e->ref_start), size_t(to - from + 1));
    }
    for (int id = 15; id <= 38; ++id) {
        CramCodec* k = e->codecs[id];
        if (!k) continue;
        if (k->codec == E_EXTERNAL || k->codec == E_BYTE_ARRAY_STOP) slotBlock(s, id);
        if (k->codec == E_BYTE_ARRAY_LEN) {
            slotBlock(s, 42);
            slotBlock(s, 37);
        }
    }
    slotBlock(s, 11);
    slotBlock(s, 12);
    CramSlice* cs = s->cs;
    // Lets codecs find their blocks by content id. The table holds plain pointers and is emptied
    // after encoding, as compaction takes the blocks away.
    cs->block_by_id.assign(1024, nullptr);
    for (int id = 0; id < kSeries; ++id) cs->block_by_id[size_t(id)] = s->blk[id];
    for (int id = 11; id < kSeries; ++id) {
        CramCodec* k = e->codecs[id];
        if (!k) continue;
        // The codecs belong to the container and serve all its slices, so their output must be
        // pointed at this slice's blocks each time. Codecs that write bits share the core block.
        if (k->codec == E_EXTERNAL) k->out = slotBlock(s, id), cs->block_by_id[size_t(id)] = s->blk[id];
        else if (k->codec == E_BYTE_ARRAY_LEN || k->codec == E_BYTE_ARRAY_STOP) k->out = nullptr;
        else k->out = s->blk[0];
    }
    if (encodeRecordValues(fd, c, s) < 0) return fail(fd, CRAMFD_LIB_ERROR);
    cs->block_by_id.clear();
    CramBlock* core = s->blk[0];
    // A started but unfilled byte counts as well: 10 full bytes with bit at 4 make 11.
    core->uncomp_size = core->comp_size = int32_t(core->byte + (core->bit < 7 ? 1 : 0));
    // Appending moves byte but leaves the sizes alone. They must be set before compression, and
    // compaction takes a size of 0 for an empty block.
    for (int id = 1; id < kSeries; ++id)
        if (s->blk[id] && s->blk[id]->uncomp_size == 0) s->blk[id]->uncomp_size = s->blk[id]->comp_size = int32_t(s->blk[id]->byte);

    // compression
    const int L = fd->level;
    // Sets of allowed methods. E is all that are enabled, K leaves out gzip, bzip2 and lzma below
    // level 6, and R, used for names, leaves out order-0 rANS and run-length gzip.
    int E = CRAM_GZIP | CRAM_GZIP_RLE;
    if (fd->use_bzip2) E |= CRAM_BZIP2;
    if (fd->use_rans) E |= CRAM_RANS0 | CRAM_RANS1;
    if (fd->use_lzma) E |= CRAM_LZMA;
    const int K = L >= 6 ? E : E & ~(CRAM_GZIP | CRAM_BZIP2 | CRAM_LZMA);
    const int R = E & ~(CRAM_RANS0 | CRAM_GZIP_RLE);
    // Compresses each block once at most. The special cases therefore have to come first, and the
    // loop over all ids at the end takes what remains.
    bool done[kSeries] = {};
    auto comp = [&](int id, int methods, int level) {
        CramBlock* b = s->blk[id];
        if (!b || done[id]) return 0;
        done[id] = true;
        return cram_compress_block(fd, b, &e->metrics[id], methods, level);
    };
    int err = 0;
    // The core block is tried with gzip only above level 5 and 500 bytes, and takes no part in the
    // metrics.
    if (L > 5 && core->uncomp_size > 500) err |= cram_compress_block(fd, core, nullptr, CRAM_GZIP, 1);
    else err |= cram_compress_block(fd, core, nullptr, 0, 0);
    if (L > 0) {
        err |= comp(13, E, L);
        if (L == 1) err |= comp(12, K, 1);
        else err |= comp(12, E, L == 2 ? 1 : L);
        if (L >= 2) {
            err |= comp(30, E, L == 2 ? 1 : L);
            err |= comp(37, E, L == 2 ? 1 : L);
        }
        for (int id = 1; id <= 9; ++id) err |= comp(id, E, L == 1 ? 1 : L);
        err |= comp(11, R, std::min(L, 9));
        err |= comp(20, E, L);
        for (int id = 1; id < kSeries; ++id) err |= comp(id, K, L);
    }
    if (err) return -1;

    // compaction
    cs->block.clear();
    cs->block.push_back(core);
    // From here cs->block owns the core block. The slot is cleared, as for the others below, so
    // that the destructor does not free it again.
    s->blk[0] = nullptr;
    h->block_content_ids.clear();
    for (int id = 1; id < kSeries; ++id) {
        CramBlock* b = s->blk[id];
        if (!b) continue;
        s->blk[id] = nullptr;
        // An empty block is neither written nor listed in the slice header.
        if (b->uncomp_size > 0) {
            if (b->method == RAW) b->comp_size = b->uncomp_size;
            // Computed on the compressed data, so it must follow the compression.
            cram_block_update_crc(fd, b);
            cs->block.push_back(b);
            h->block_content_ids.push_back(id);
        } else {
            cram_free_block(b);
        }
    }
    cram_block_update_crc(fd, core);
    h->num_blocks = int32_t(cs->block.size());
    // The core block has no entry among the ids, so this is one less than num_blocks.
    h->num_content_ids = int32_t(h->block_content_ids.size());
    // Built last, because it contains the number and ids of the blocks that were kept.
    cs->hdr_block = encodeSliceHeader(fd, h);
    if (!cs->hdr_block) return fail(fd, CRAMFD_MEMORY_ERROR);
    s->data_size = 0;
    for (CramBlock* b : cs->block) s->data_size += writtenSize(fd, b);
    return 0;
}

void putKey(CramBlock* b, const char* k) { b->append(k, 2); }

// Builds the one header that all slices of the container share: the preservation map, the codecs
// of the data series and the codecs of the tags. It needs the tag lists and position order of all
// slices, so conversion must be complete. Returns null if a codec cannot be stored or a tag type
// is unknown.
CramBlock* buildCompressionHeader(CramFd* fd, CramContainer* c) {
    CramEncodeData* e = c->enc;
    CramBlock* out = cram_new_block(COMPRESSION_HEADER, 0);
    out->grow(4096);
    // preservation map
    {
        // Each map is gathered in a block of its own first, because its size in bytes has to be
        // written ahead of it.
        CramBlock m;
        int count = 0;
        putKey(&m, "TD");
        itf8_put_blk(&m, int32_t(e->td.size()));
        m.append(e->td.data(), e->td.size());
        ++count;
        if (fd->embed_ref || fd->no_ref) {
            // Records that the external reference is not needed for reading.
            putKey(&m, "RR");
            m.append("\0", 1);
            ++count;
        }
        putKey(&m, "SM");
        // Has to describe the same order of codes as the rows in substitutionCode.
        m.append("\x1b\x1b\x1b\x1b\x1b", 5);
        putKey(&m, "RN");
        m.append("\x01", 1);
        putKey(&m, "AP");
        // Tells readers whether positions are differences or absolute, and must agree with the
        // branch taken in encodeRecordValues.
        const uint8_t ap = e->pos_sorted ? 1 : 0;
        m.append(&ap, 1);
        count += 3;
        // The size covers the entry count too: 40 bytes of entries with a count that fits in one
        // byte give 41.
        itf8_put_blk(out, int32_t(m.byte) + itf8_size(count));
        itf8_put_blk(out, count);
        out->append(m.data, m.byte);
    }
    // data series encoding map
    {
        static const char* const order[] = {"BF", "CF", "RL", "AP", "RG", "MF", "NS", "NP", "TS", "NF", "TL", "FN",
                                            "FC", "FP", "BS", "IN", "DL", "BA", "BB", "MQ", "RN", "QS", "RI", "SC",
                                            "RS", "PD", "HC"};
        CramBlock m;
        int count = 0;
        for (const char* key : order) {
            const int id = cram_data_series_id(key);
            CramCodec* k = id >= 0 ? e->codecs[id] : nullptr;
            // Series without values have no codec and are left out of the map and of its count.
            if (!k) continue;
            if (k->store(&m, key, fd->version) < 0) {
                cram_free_block(out);
                return nullptr;
            }
            ++count;
        }
        itf8_put_blk(out, int32_t(m.byte) + itf8_size(count));
        itf8_put_blk(out, count);
        out->append(m.data, m.byte);
    }
    // tag encoding map
    {
        CramBlock m;
        int count = 0;
        for (int32_t key : e->tag_keys) {
            const char k0 = char(key >> 16), k1 = char(key >> 8);
            const char type = char(key & 0xff);
            itf8_put_blk(&m, key);
            // Each entry must name the block and the layout that encodeAux used for this kind of
            // tag.
            switch (type) {
                case 'A': case 'c': case 'C': m.append("\x04\x09\x03\x04\x01\x01\x01\x00\x01\x01\x01", 11); break;
                case 's': case 'S': m.append("\x04\x09\x03\x04\x01\x02\x01\x00\x01\x01\x01", 11); break;
                case 'i': case 'I': case 'f': m.append("\x04\x09\x03\x04\x01\x04\x01\x00\x01\x01\x01", 11); break;
                case 'B':
                    if ((k0 == 'F' && k1 == 'Z') || (k0 == 'Z' && k1 == 'M')) m.append("\x04\x06\x01\x01\x06\x01\x01\x06", 8);
                    else m.append("\x04\x06\x01\x01\x01\x01\x01\x01", 8);
                    break;
                case 'Z': case 'H': {
                    const char kk[2] = {k0, k1};
                    // Stop byte tab and the same block number that encodeAux chose, including 9
                    // for type H.
                    const uint8_t g = uint8_t(type == 'H' ? 9 : tagGroup(kk));
                    const uint8_t enc[4] = {0x05, 0x02, 0x09, g};
                    m.append(enc, 4);
                    break;
                }
                default:
                    fprintf(stderr, "Unsupported SAM aux type '%c'\n", type);
                    cram_free_block(out);
                    return nullptr;
            }
            ++count;
        }
        itf8_put_blk(out, int32_t(m.byte) + itf8_size(count));
        itf8_put_blk(out, count);
        out->append(m.data, m.byte);
    }
    if (fd->verbose) fprintf(stderr, "Wrote compression block header in %d bytes\n", int(out->byte));
    out->uncomp_size = out->comp_size = int32_t(out->byte);
    cram_block_update_crc(fd, out);
    return out;
}

void md5Of(const void* data, size_t n, uint8_t out[16]) { md5Digest(data, n, out); }

// Computes the landmarks, the offsets of the slice header blocks counted from the end of the
// container header. With a compression header of 300 bytes and a first slice of 5000, they are 300
// and 5300. Needs the sizes of all finished blocks.
void layoutContainer(CramFd* fd, CramContainer* c) {
    CramEncodeData* e = c->enc;
    int64_t o = e->comp_hdr_size;
    c->landmark.clear();
    c->num_blocks = 1;
    for (EncSlice* s : e->slices) {
        c->landmark.push_back(int32_t(o));
        o += writtenSize(fd, s->cs->hdr_block) + s->data_size;
        // One more for the slice header block, which num_blocks of the slice does not include. The
        // initial 1 stands for the compression header.
        c->num_blocks += 1 + s->cs->hdr->num_blocks;
    }
    c->num_landmarks = int32_t(c->landmark.size());
    c->length = int32_t(o);
}

}  // namespace

// Encodes all queued records of a container into memory without writing anything. All slices are
// converted before the codecs are chosen, as one set of codecs serves them all. A second call
// after success returns 0 at once.
int cram_encode_container(CramFd* fd, CramContainer* c) {
    CramEncodeData* e = c->enc;
    if (!e || e->encoded) return e ? 0 : -1;
    cram_close_container(fd, c);
    // For a container on one reference this load covers all records. With several references it
    // covers the first run, and the loop below loads the others.
    if (cram_load_container_ref(fd, c, 0, 0) < 0) return -1;
    int idx = 0;
    for (size_t si = 0; si < e->slice_sizes.size(); ++si) {
        const int count = e->slice_sizes[si];
        if (count <= 0) continue;
        auto* s = new EncSlice();
        // Handed to the container data at once, so that it is freed with it if a later step fails.
        e->slices.push_back(s);
        s->first = idx;
        s->count = count;
        s->cs = new CramSlice();
        s->cs->hdr = new CramSliceHeader();
        s->cs->hdr->content_type = MAPPED_SLICE;
        s->recs.resize(size_t(count));
        s->feats.reserve(1024);
        s->mates[0].reserve(size_t(count));
        slotBlock(s, 1);
        slotBlock(s, 11)->grow(size_t(count) * 24);
        slotBlock(s, 12)->grow(size_t(count) * 160);
        s->last_apos = e->multi_ref ? 1 : int64_t(e->recs[size_t(idx)]->core.pos) + 1;
        int64_t minStart = INT64_MAX, maxEnd = INT64_MIN;
        for (int i = 0; i < count; ++i) {
            const bam1_t* b = e->recs[size_t(idx + i)];
            // The slice moves on to another reference. Records without a reference leave the
            // loaded one in place, so a return to it needs no second load.
            if (e->multi_ref && !fd->no_ref && b->core.tid >= 0 && b->core.tid != e->ref_id) {
                if (cram_load_container_ref(fd, c, idx + i, 1) < 0) return -1;
            }
            if (processOneRead(fd, c, s, i, b) < 0) return -1;
            minStart = std::min<int64_t>(minStart, s->recs[size_t(i)].apos);
            maxEnd = std::max<int64_t>(maxEnd, s->recs[size_t(i)].aend);
        }
        CramSliceHeader* h = s->cs->hdr;
        if (e->multi_ref) {
            for (size_t k = 0; k < s->recs.size();) {
                // Groups neighbouring records on the same reference into one index line. Reads at
                // 100-149 and 120-169 give start 99, counted from 0, and span 70. A reference that
                // comes back later in the slice gets a further line.
                size_t j = k;
                int64_t runEnd = s->recs[k].aend;
                while (j < s->recs.size() && s->recs[j].ref_id == s->recs[k].ref_id)
                    runEnd = std::max<int64_t>(runEnd, s->recs[j++].aend);
                CramIndexLine line;
                line.refid = s->recs[k].ref_id;
                line.start = s->recs[k].apos - 1;
                line.span = int(runEnd - s->recs[k].apos + 1);
                s->runs.push_back(line);
                k = j;
            }
            // -2 marks a slice with several references. Start and span have no meaning then, and
            // each record stores its own reference.
            h->ref_seq_id = -2;
            h->ref_seq_start = 0;
            h->ref_seq_span = 0;
        } else {
            h->ref_seq_id = e->ref_id;
            h->ref_seq_start = int32_t(minStart);
            h->ref_seq_span = int32_t(maxEnd - minStart + 1);
        }
        h->num_records = count;
        // MD5 of the slice's reference span
        memset(h->md5, 0, 16);
        // Taken over the part of the slice's span that is loaded. Slices without a single loaded
        // reference keep the zeros set above.
        if (h->ref_seq_id >= 0 && !fd->no_ref && e->have_ref) {
            const int64_t from = std::max<int64_t>(h->ref_seq_start, e->ref_start);
            const int64_t to = std::min<int64_t>(int64_t(h->ref_seq_start) + h->ref_seq_span - 1, e->ref_end);
            if (to >= from) md5Of(e->ref.data() + (from - e->ref_start), size_t(to - from + 1), h->md5);
            else md5Of("", 0, h->md5);
        }
        idx += count;
    }
    // The slices keep copies or offsets, not pointers into the records, so the memory can go
    // before the blocks are built and compressed.
    freeRecordStore(e);
    cram_stats_encoding(fd, &e->stats[DS_RI]);
    if (e->stats[DS_RI].nvals > 1 && fd->verbose) fprintf(stderr, "Multi-ref container\n");
    // buildSlice adds up the records from here to number the slices, so the count must start at 0.
    c->num_records = 0;
    c->num_blocks = 0;
    c->length = 0;
    chooseCodecs(fd, c);
    for (size_t i = 0; i < e->slices.size(); ++i) {
        if (fd->verbose) fprintf(stderr, "Encode slice %d\n", int(i));
        EncSlice* s = e->slices[i];
        if (buildSlice(fd, c, s) < 0) return -1;
        // The converted form is dropped slice by slice to limit memory while the rest is
        // compressed.
        s->recs.clear();
        s->recs.shrink_to_fit();
        s->feats.clear();
        s->feats.shrink_to_fit();
        s->seq.clear();
        s->seq.shrink_to_fit();
        // The tables go before the pages, because their keys are views of the names stored there.
        s->mates[0] = {};
        s->mates[1] = {};
        s->namePages.clear();
    }
    e->comp_hdr = buildCompressionHeader(fd, c);
    if (!e->comp_hdr) return fail(fd, CRAMFD_LIB_ERROR);
    e->comp_hdr_size = writtenSize(fd, e->comp_hdr);
    layoutContainer(fd, c);
    c->multi_ref = e->multi_ref;
    if (!e->slices.empty()) {
        const CramSliceHeader* f = e->slices[0]->cs->hdr;
        c->ref_seq_id = f->ref_seq_id;
        c->ref_seq_start = f->ref_seq_start;
        c->ref_seq_span = f->ref_seq_span;
        for (EncSlice* s : e->slices) {
            const CramSliceHeader* h = s->cs->hdr;
            const int64_t endAll = int64_t(h->ref_seq_start) + h->ref_seq_span;
            // Extends the container's span to the furthest slice end. Slices at 100-199 and
            // 150-299 give start 100 and span 200.
            if (endAll > int64_t(c->ref_seq_start) + c->ref_seq_span) c->ref_seq_span = int32_t(endAll - c->ref_seq_start);
        }
    }
    c->num_bases = e->bases;
    e->ref.clear();
    e->ref.shrink_to_fit();
    e->have_ref = false;
    e->encoded = true;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

namespace {

// Computes the size of the container header from its values without writing it. It depends on the
// record counter and the landmarks, both stored in variable length.
int64_t containerHeaderSize(const CramFd* fd, const CramContainer* c) {
    const bool v3 = fd->version >= 0x300;
    int64_t n = 4;
    // With several references, -2 is followed by two zeros of one byte each for start and span.
    if (c->multi_ref) n += itf8_size(-2) + 2;
    else n += itf8_size(c->ref_seq_id) + itf8_size(c->ref_seq_start) + itf8_size(c->ref_seq_span);
    n += itf8_size(c->num_records);
    n += v3 ? ltf8_size(c->record_counter) : itf8_size(int32_t(c->record_counter));
    n += ltf8_size(c->num_bases) + itf8_size(c->num_blocks) + itf8_size(c->num_landmarks);
    for (int32_t l : c->landmark) n += itf8_size(l);
    return n + (v3 ? 4 : 0);
}

// To be called directly after the failing operation, before another call can change errno.
int writeFailed(CramFd* fd) {
    fd->err = errno;
    fd->err_flags |= CRAMFD_FILE_ERROR;
    return -1;
}

}  // namespace

// Bytes of the container in the output, header included. Renumbering can change the result, so ask
// afterwards if the position of the next container depends on it.
int64_t cram_container_written_size(CramFd* fd, const CramContainer* c) {
    return containerHeaderSize(fd, c) + c->length;
}

// Gives an encoded container its final record numbers, continuing the descriptor's count, and
// moves that count on. Call it for containers in output order and before their headers are
// written.
int cram_renumber_container(CramFd* fd, CramContainer* c) {
    CramEncodeData* e = c->enc;
    if (!e || !e->encoded) return -1;
    int64_t rc = fd->record_counter;
    c->record_counter = rc;
    int64_t shift = 0;
    for (size_t i = 0; i < e->slices.size(); ++i) {
        CramSlice* cs = e->slices[i]->cs;
        // Shifted by the growth of the earlier slice headers only. If each header grows by 2
        // bytes, the landmarks move by 0, 2, 4 and so on, and the length by the total.
        c->landmark[i] = int32_t(c->landmark[i] + shift);
        cs->hdr->record_counter = rc;
        rc += cs->hdr->num_records;
        // Measured before the old block is freed, as the difference from the new size is what
        // moves the later slices.
        const int64_t before = writtenSize(fd, cs->hdr_block);
        cram_free_block(cs->hdr_block);
        cs->hdr_block = encodeSliceHeader(fd, cs->hdr);
        if (!cs->hdr_block) return fail(fd, CRAMFD_MEMORY_ERROR);
        shift += writtenSize(fd, cs->hdr_block) - before;
    }
    c->length = int32_t(c->length + shift);
    fd->record_counter = rc;
    return 0;
}

// With whole set, writes the complete container. Otherwise it writes the compression header and
// the data blocks without the container and slice headers, whose contents depend on the final
// numbering, and then releases what it wrote. cram_write_container_copy later puts the two parts
// together.
int cram_write_encoded(CramFd* fd, CramContainer* c, bool whole) {
    CramEncodeData* e = c->enc;
    if (!e || !e->encoded) return -1;
    if (whole && cram_write_container(fd, c) < 0) return -1;
    if (cram_write_block(fd, e->comp_hdr) < 0) return -1;
    for (EncSlice* s : e->slices) {
        if (whole && cram_write_block(fd, s->cs->hdr_block) < 0) return -1;
        for (CramBlock* b : s->cs->block)
            if (cram_write_block(fd, b) < 0) return -1;
    }
    if (!whole) {
        e->chunked = true;
        cram_free_block(e->comp_hdr);
        e->comp_hdr = nullptr;
        // The slice header blocks stay, as do all sizes, because renumbering and the later copy
        // need them.
        for (EncSlice* s : e->slices) {
            for (CramBlock* b : s->cs->block) cram_free_block(b);
            s->cs->block.clear();
        }
        for (CramCodec*& k : e->codecs) {
            cram_codec_free(k);
            k = nullptr;
        }
    }
    return 0;
}

// Writes a container whose large blocks may lie in src. If they do, src must stand at the
// beginning of what cram_write_encoded wrote for it, since the bytes are read straight on in the
// same order: compression header, then the data of each slice.
int cram_write_container_copy(CramFd* fd, CramContainer* c, IOHandle* src) {
    CramEncodeData* e = c->enc;
    if (!e || !e->encoded) return -1;
    std::vector<uint8_t> buf(1 << 16);
    auto copy = [&](int64_t n) {
        while (n > 0) {
            const size_t k = size_t(std::min<int64_t>(n, int64_t(buf.size())));
            if (cram_io_read(buf.data(), 1, k, src) != int64_t(k)) {
                // A short read at the end of the source sets no errno, so a general I/O error is
                // put in for writeFailed to record.
                if (!errno) errno = EIO;
                return writeFailed(fd);
            }
            if (cram_io_write(buf.data(), 1, k, fd->io) != int64_t(k)) return writeFailed(fd);
            n -= int64_t(k);
        }
        return 0;
    };
    if (cram_write_container(fd, c) < 0) return -1;
    if (e->comp_hdr) {
        if (cram_write_block(fd, e->comp_hdr) < 0) return -1;
    } else if (copy(e->comp_hdr_size) < 0) {
        return -1;
    }
    for (EncSlice* s : e->slices) {
        if (cram_write_block(fd, s->cs->hdr_block) < 0) return -1;
        // A finished slice has at least its core block, so an empty list means that the blocks
        // were released and must be copied from src.
        if (!s->cs->block.empty()) {
            for (CramBlock* b : s->cs->block)
                if (cram_write_block(fd, b) < 0) return -1;
        } else if (copy(s->data_size) < 0) {
            return -1;
        }
    }
    return 0;
}

// Appends the index lines of a container that starts at offset. The landmarks must be final, so
// renumbering comes first. Starts are counted from 0 here.
void cram_container_index_lines(const CramContainer* c, int64_t offset, std::vector<CramIndexLine>& out) {
    const CramEncodeData* e = c->enc;
    if (!e) return;
    for (size_t i = 0; i < e->slices.size(); ++i) {
        const EncSlice* s = e->slices[i];
        const CramSliceHeader* h = s->cs->hdr;
        // the slice header block's size depends on the record counter only through its own length
        const int32_t size = int32_t((i + 1 < e->slices.size() ? c->landmark[i + 1] : c->length) - c->landmark[i]);
        if (h->ref_seq_id == -2) {
            // All runs of a slice share its offset and size, as a slice can only be read as a
            // whole.
            for (CramIndexLine l : s->runs) {
                l.containerOffset = offset;
                l.sliceOffset = c->landmark[i];
                l.sliceSize = size;
                out.push_back(l);
            }
        } else {
            CramIndexLine l;
            l.refid = h->ref_seq_id;
            l.start = h->ref_seq_start - 1;
            l.span = h->ref_seq_span;
            l.containerOffset = offset;
            l.sliceOffset = c->landmark[i];
            l.sliceSize = size;
            out.push_back(l);
        }
    }
}

// Replaces the container's metrics with the descriptor's present ones, or with fresh ones where it
// has none. Useful before encoding, as compression reads and updates them.
void cram_copy_metrics_to_container(CramFd* fd, CramContainer* c) {
    if (!c->enc) return;
    for (int i = 0; i < kSeries; ++i) c->enc->metrics[i] = fd->metrics[i] ? *fd->metrics[i] : CramMetrics();
}

int cram_keep_container_metrics(CramFd* fd, CramContainer* c, bool force) {
    CramEncodeData* e = c->enc;
    if (!e) return -1;
    // A single slice less than half full is too small a sample to pass on unless forced. With one
    // slice of 10000 records, 4999 are refused and 5000 accepted.
    if (!force && e->slices.size() <= 1 &&
        int64_t(c->num_records) * 2 < int64_t(e->recs_per_slice) * e->max_slices)
        return -1;
    // While the trial count of the quality block is above 0, nothing is handed back, not even with
    // force.
    if (e->metrics[12].trial > 0) return -1;
    for (int i = 0; i < kSeries; ++i) {
        if (!fd->metrics[i]) fd->metrics[i] = cram_new_metrics();
        *fd->metrics[i] = e->metrics[i];
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Merging files

int cram_merge_file(CramFd* out, CramFd* in, FILE* index) {
    // Blocks are copied unchanged, so both files must lie on the same side of version 3, where the
    // block layout changes. Input of major version 1 is refused.
    if ((out->version >= 0x300) != (in->version >= 0x300) || (in->version >> 8) == 1) {
        fprintf(stderr, "Cannot merge CRAM %d.%d into %d.%d\n", in->version >> 8, in->version & 0xff,
                out->version >> 8, out->version & 0xff);
        return fail(out, CRAMFD_USAGE_ERROR);
    }
    std::vector<uint8_t> buf(1 << 16);
    auto copy = [&](int64_t n) {
        while (n > 0) {
            const size_t k = size_t(std::min<int64_t>(n, int64_t(buf.size())));
            // A failed read is charged to the input descriptor and a failed write to the output.
            if (cram_io_read(buf.data(), 1, k, in->io) != int64_t(k)) return fail(in, CRAMFD_FILE_ERROR);
            if (cram_io_write(buf.data(), 1, k, out->io) != int64_t(k)) return writeFailed(out);
            n -= int64_t(k);
        }
        return 0;
    };
    struct SliceCopy {
        CramSliceHeader* hdr = nullptr;
        CramBlock* block = nullptr;   // the new header block
        // skip is the size of the old header block in the input, and data the size of the blocks
        // after it.
        int64_t skip = 0, data = 0;
        std::vector<CramIndexLine> runs;   // reference runs of a multi-reference slice (1-based starts)
        ~SliceCopy() {
            delete hdr;
            cram_free_block(block);
        }
    };
    for (;;) {
        const int64_t p = cram_io_tell(in->io);
        errno = 0;
        std::unique_ptr<CramContainer, void (*)(CramContainer*)> c(cram_read_container(in), cram_free_container);
        // No container and no error flag means that the input has simply ended.
        if (!c) return in->err_flags ? -1 : 0;
        if (in->err_flags) {
            fprintf(stderr, "Cram container read: %s\n", strerror(errno ? errno : EIO));
            return -1;
        }
        // The end marker is not copied, so further files can be appended after this one.
        if (c->eof) return 0;
        const int64_t h = cram_io_tell(in->io);
        CramBlock* ch = cram_read_block(in);
        if (!ch || ch->content_type != COMPRESSION_HEADER) {
            cram_free_block(ch);
            return fail(in, CRAMFD_FILE_ERROR);
        }
        c->comp_hdr = cram_decode_compression_header(in, ch);
        cram_free_block(ch);
        if (!c->comp_hdr) return -1;
        const int64_t s = cram_io_tell(in->io);
        std::vector<std::unique_ptr<SliceCopy>> slices;
        for (int j = 0; j < c->num_landmarks; ++j) {
            const int64_t spos = cram_io_tell(in->io);
            // Landmarks count from the end of the container header. A mismatch means that the
            // offsets cannot be relied on for copying, so the merge stops before anything of this
            // container is written.
            if (spos - p - c->header_size != c->landmark[size_t(j)]) {
                fprintf(stderr, "Assertion failed: spos - cpos - c->offset == c->landmark[j]\n");
                return fail(in, CRAMFD_FILE_ERROR);
            }
            CramBlock* hb = cram_read_block(in);
            if (!hb) return -1;
            if (hb->content_type != MAPPED_SLICE && hb->content_type != UNMAPPED_SLICE) {
                fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(hb->content_type));
                cram_free_block(hb);
                return fail(in, CRAMFD_FILE_ERROR);
            }
            auto sc = std::make_unique<SliceCopy>();
            sc->skip = writtenSize(in, hb);
            sc->hdr = cram_decode_slice_header(in, hb);
            cram_free_block(hb);
            if (!sc->hdr) return -1;
            // The blocks are read just to add up their sizes. Their bytes are copied later,
            // directly from the input.
            for (int k = 0; k < sc->hdr->num_blocks; ++k) {
                CramBlock* x = cram_read_block(in);
                if (!x) return -1;
                sc->data += writtenSize(in, x);
                cram_free_block(x);
            }
            if (index && sc->hdr->ref_seq_id == -2) {
                // A multi-reference slice is indexed per reference run, as an index built from the file is: its
                // records are decoded for their positions.
                const int64_t next = cram_io_tell(in->io);
                if (cram_seek(in, spos, 0) < 0) return -1;
                CramSlice* rs = cram_read_slice(in);
                if (!rs) return -1;
                c->slice = rs;
                const int r = cram_decode_slice(in, c.get(), rs, in->header);
                // Detached again, so that the slice is freed here and not also together with the
                // container.
                c->slice = nullptr;
                if (r < 0) {
                    cram_free_slice(rs);
                    return -1;
                }
                const std::vector<CramRecord>& recs = rs->crecs;
                for (size_t k = 0; k < recs.size();) {
                    size_t e = k;
                    int64_t end = recs[k].aend;
                    while (e < recs.size() && recs[e].ref_id == recs[k].ref_id) end = std::max<int64_t>(end, recs[e++].aend);
                    // Starts are kept counted from 1, like those of single-reference slices,
                    // because they are printed below without conversion.
                    sc->runs.push_back({recs[k].ref_id, recs[k].apos, int(end - recs[k].apos + 1), 0, 0, 0});
                    k = e;
                }
                cram_free_slice(rs);
                if (cram_seek(in, next, 0) < 0) return -1;
            }
            slices.push_back(std::move(sc));
        }
        if (cram_io_tell(in->io) != h + c->length) {
            fprintf(stderr, "Assertion failed: cpos == hpos + c->length\n");
            return fail(in, CRAMFD_FILE_ERROR);
        }
        // renumber
        int64_t rc = out->record_counter, shift = 0;
        // The same renumbering as in cram_renumber_container, with the old header sizes taken from
        // the input.
        c->record_counter = rc;
        for (size_t j = 0; j < slices.size(); ++j) {
            SliceCopy& sc = *slices[j];
            sc.hdr->record_counter = rc;
            rc += sc.hdr->num_records;
            sc.block = encodeSliceHeader(out, sc.hdr);
            if (!sc.block) return fail(out, CRAMFD_MEMORY_ERROR);
            c->landmark[j] = int32_t(c->landmark[j] + shift);
            shift += writtenSize(out, sc.block) - sc.skip;
        }
        c->length = int32_t(c->length + shift);
        out->record_counter = rc;
        // Position of the container header in the output, which is the container offset in the
        // index lines.
        const int64_t at = cram_io_tell(out->io);
        if (index)
            for (size_t j = 0; j < slices.size(); ++j) {
                const SliceCopy& sc = *slices[j];
                const int size = int(writtenSize(out, sc.block) + sc.data);
                if (sc.hdr->ref_seq_id == -2) {
                    for (const CramIndexLine& l : sc.runs)
                        fprintf(index, "%d\t%d\t%d\t%ld\t%d\t%d\n", l.refid, l.start, l.span, long(at), c->landmark[j], size);
                } else {
                    fprintf(index, "%d\t%d\t%d\t%ld\t%d\t%d\n", sc.hdr->ref_seq_id, sc.hdr->ref_seq_start,
                            sc.hdr->ref_seq_span, long(at), c->landmark[j], size);
                }
            }
        // the container, its compression header as it was, each slice's new header and its data
        if (cram_write_container(out, c.get()) < 0) return -1;
        // From h to s lies the compression header. Reading has moved on past the slices, so the
        // input is set back first.
        if (cram_seek(in, h, 0) < 0 || copy(s - h) < 0) return -1;
        for (const auto& sc : slices) {
            if (cram_write_block(out, sc->block) < 0) return -1;
            // Steps over the old slice header, which the new one has just replaced, and copies the
            // data behind it.
            if (cram_seek(in, sc->skip, 1) < 0 || copy(sc->data) < 0) return -1;
        }
        // length already includes the shift, so it is taken off again to find the container's end
        // in the input. For an input length of 9000 that grew to 9004, this is h + 9000.
        if (cram_seek(in, h + c->length - shift, 0) < 0) return -1;
    }
}
