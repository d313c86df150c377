/*
 * Turns the compression headers and slices of a CRAM file into records, and those records into BAM
 * ones. A compression header yields the decoders per data series and per tag list; a slice is read
 * as a header block plus its data blocks, then decoded record by record with these decoders. The
 * decoders move positions inside the slice's blocks, so values must be read in the order they were
 * stored. Decoded records hold offsets into arrays that the slice owns (names, tags, CIGAR, bases,
 * qualities), which is why the blocks can be freed once the slice is decoded. The conversion to
 * BAM comes last and depends on the mate links and flags that the slice decoder fills in after its
 * record loop.
 */
#include "readdata/cram/cram_decode.h"


#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/Md5.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/SamHeaderInfo.h"
#include "readdata/reads/BamRecord.h"

namespace {

// The two-letter key of a data series and the value type its decoder must deliver. TM and TV have
// kind 0 because the header parser builds no decoder for them.
struct SeriesInfo {
    const char* key;
    int kind;
};

// Indexed by data-series id; ids 0-10 and 40-43 have no key.
const SeriesInfo kSeries[DS_END] = {
    {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
    {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
    {"RN", VALUE_BYTES_BLOCK}, {"QS", VALUE_BYTE}, {"IN", VALUE_BYTES}, {"SC", VALUE_BYTES}, {"BF", VALUE_INT},
    {"CF", VALUE_INT}, {"AP", VALUE_INT}, {"RG", VALUE_INT}, {"MQ", VALUE_INT}, {"NS", VALUE_INT},
    {"MF", VALUE_INT}, {"TS", VALUE_INT}, {"NP", VALUE_INT}, {"NF", VALUE_INT}, {"RL", VALUE_INT},
    {"FN", VALUE_INT}, {"FC", VALUE_BYTE}, {"FP", VALUE_INT}, {"DL", VALUE_INT}, {"BA", VALUE_BYTE},
    {"BS", VALUE_BYTE}, {"TL", VALUE_INT}, {"RI", VALUE_INT}, {"RS", VALUE_INT}, {"PD", VALUE_INT},
    {"HC", VALUE_INT}, {"BB", VALUE_BYTES}, {"QQ", VALUE_BYTES}, {"TN", VALUE_INT},
    {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0},
    {"TC", VALUE_BYTE}, {"TM", 0}, {"TV", 0},
};

// Longest read accepted; a damaged length must not make us allocate without end.
constexpr int32_t kMaxReadLength = 1 << 26;
// cram_read_slice checks a header's record count against this limit, so that cram_decode_slice
// never sizes its record array from a larger damaged count.
constexpr int32_t kMaxSliceRecords = 1 << 24;

// Shared by all threads of the process: exchange(true) returns the old value, so that one thread
// alone prints the message for gaps between features and one the message for read tails.
std::atomic<bool> warnedGap{false}, warnedTail{false};

// The row stands for the reference base (A, C, G, T, then anything else) and the column for the
// stored two-bit code. A row leaves out its own base, since a substitution by the same base is
// none. This table stays in force when a header has no SM entry.
void defaultMatrix(char m[5][4]) {
    static const char* rows[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
    for (int r = 0; r < 5; ++r) memcpy(m[r], rows[r], 4);
}

// One byte per reference base holds four two-bit codes, the highest bits belonging to the first
// candidate of the row. For the first row, 0x1B is 00 01 10 11 and gives CGTN, while 0xE4 is 11 10
// 01 00 and gives NTGC. If a byte repeats a code, the later candidate takes the column and the
// unnamed column keeps what the matrix held before.
void setMatrix(char m[5][4], const uint8_t* sm) {
    static const char* cand[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
    for (int r = 0; r < 5; ++r)
        for (int k = 0; k < 4; ++k) m[r][(sm[r] >> (6 - 2 * k)) & 3] = cand[r][k];
}

}  // namespace

// Null for an id out of range as well as for an id that has no key, so a caller must test the
// result before printing it.
const char* cram_data_series_key(int id) { return id >= 0 && id < DS_END ? kSeries[id].key : nullptr; }

// Compares exactly two bytes, so the key needs no terminator. Ids without a key are skipped, and
// an unknown key gives -1.
int cram_data_series_id(const char key[2]) {
    for (int i = 0; i < DS_END; ++i)
        if (kSeries[i].key && kSeries[i].key[0] == key[0] && kSeries[i].key[1] == key[1]) return i;
    return -1;
}

// Gives 0 for an id out of range, the same value as for ids that have no decoder.
int cram_data_series_kind(int id) { return id >= 0 && id < DS_END ? kSeries[id].kind : 0; }

// ---------------------------------------------------------------------------------------------------------------
// Compression header

CramCompressionHeader::~CramCompressionHeader() {
    // The header owns the codecs in these two places. TL_codecs holds further pointers to the
    // codecs of tag_encoding_map and must not be freed on its own, or they would be freed twice.
    for (CramCodec*& c : codecs) cram_codec_free(c);
    for (CramMapEntry& e : tag_encoding_map) cram_codec_free(e.codec_ptr);
}

void cram_free_compression_header(CramCompressionHeader* h) { delete h; }

// Splits the dictionary into zero-terminated lists of three-byte entries (two for the tag, one for
// its type) and notes where each list starts. The five bytes N M C 0 0 give the offsets 0 and 4,
// the second being an empty list. Returns the bytes consumed, length prefix included, or -1 when
// the length does not fit.
int cram_decode_tag_dictionary(const uint8_t* p, size_t avail, CramCompressionHeader* h) {
    int32_t n;
    const int k = itf8_get(p, avail, &n);
    if (k < 0 || n < 0 || size_t(n) > avail - size_t(k)) return -1;
    h->TD_buf.clear();
    h->TD_list.clear();
    // With an empty dictionary TD_list has no entries, so decodeRecord refuses the tag list index
    // of a record unless the file is version 1, which does not use the dictionary.
    if (n == 0) return k;
    h->TD_buf.assign(p + k, p + k + n);
    // A last list without its terminator gets one here, because the header parser runs strlen over
    // the lists. The added byte is not part of the input, so the returned count stays k + n.
    if (h->TD_buf.back() != 0) h->TD_buf.push_back(0);
    size_t start = 0;
    for (size_t i = 0; i < h->TD_buf.size(); ++i) {
        if (h->TD_buf[i] == 0) {
            h->TD_list.push_back(int32_t(start));
            start = i + 1;
        }
    }
    return k + n;
}

// Parses the three maps of the header: preservation, data series and tags. Each map is a byte
// size, an entry count and the entries, and must end exactly where its size says. The caller owns
// the result and releases it with cram_free_compression_header; on failure it gets null and the
// descriptor's file error flag is set.
CramCompressionHeader* cram_decode_compression_header(CramFd* fd, CramBlock* b) {
    // Failures after the allocation go through here, so that the codecs built so far are freed by
    // the header's destructor. Deleting null is harmless, which covers the failure before the
    // allocation.
    auto fail = [&](CramCompressionHeader* h) -> CramCompressionHeader* {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        delete h;
        return nullptr;
    };
    if (b->method != RAW && cram_uncompress_block(b) < 0) return fail(nullptr);
    auto* h = new CramCompressionHeader();
    defaultMatrix(h->substitution_matrix);
    CramBytes in{b->data, b->data + b->size()};
    // The major version is the high byte, so 0x300 is version 3. In version 1 the compression
    // header starts with reference, span and landmark fields, which have to be consumed before the
    // maps.
    if ((fd->version >> 8) == 1) {
        h->ref_seq_id = in.itf8();
        h->ref_seq_start = in.itf8();
        h->ref_seq_span = in.itf8();
        h->num_records = in.itf8();
        h->num_landmarks = in.itf8();
        // A landmark takes at least one byte, so a count above the bytes left must be damage.
        // Testing it here bounds the resize below by the size of the block.
        if (!in.ok || h->num_landmarks < 0 || h->num_landmarks > in.end - in.p) return fail(h);
        h->landmark.resize(size_t(h->num_landmarks));
        for (int32_t& l : h->landmark) l = in.itf8();
    }

    // Preservation map
    int32_t size = in.itf8();
    // The size counts from this point, so it covers the entry count as well as the entries.
    const uint8_t* start = in.p;
    int32_t count = in.itf8();
    if (!in.ok || size < 0 || count < 0) return fail(h);
    for (int32_t i = 0; i < count && in.ok; ++i) {
        if (!in.take(2)) break;
        const char k0 = char(in.p[0]), k1 = char(in.p[1]);
        in.p += 2;
        const std::string key{k0, k1};
        auto oneByte = [&]() -> int {
            if (!in.take(1)) return 0;
            return int(int8_t(*in.p++));
        };
        if (key == "RN") h->read_names_included = oneByte(), h->preservation_map[key] = h->read_names_included;
        else if (key == "AP") h->AP_delta = oneByte(), h->preservation_map[key] = h->AP_delta;
        else if (key == "RR") {
            const int v = oneByte();
            h->preservation_map[key] = v;
            // This goes to the descriptor and not to the header, so it stays in force until
            // another header with an RR entry is parsed. With RR 0, slices without an embedded
            // reference are decoded with no reference and bases copied from it come out as '='.
            fd->no_ref = v == 0;
        } else if (key == "MI") h->mapped_qs_included = oneByte(), h->preservation_map[key] = h->mapped_qs_included;
        else if (key == "UI") h->unmapped_qs_included = oneByte(), h->preservation_map[key] = h->unmapped_qs_included;
        else if (key == "PI") h->unmapped_placed = oneByte(), h->preservation_map[key] = h->unmapped_placed;
        else if (key == "SM") {
            if (!in.take(5)) break;
            setMatrix(h->substitution_matrix, in.p);
            // For SM, and for TD below, the map keeps the offset of the data inside the block and
            // not a value, unlike for the one-byte flags.
            h->preservation_map[key] = int64_t(in.p - b->data);
            in.p += 5;
        } else if (key == "TD") {
            h->preservation_map[key] = int64_t(in.p - b->data);
            const int n = cram_decode_tag_dictionary(in.p, size_t(in.end - in.p), h);
            if (n < 0) return fail(h);
            in.p += n;
        } else {
            fprintf(stderr, "Unrecognised preservation map key %c%c\n", k0, k1);
            // An unknown key is assumed to have a one-byte value like the flags above. If that
            // leaves the cursor anywhere but at the map's end, the size check after the loop
            // refuses the header.
            oneByte();
        }
    }
    if (!in.ok || in.p != start + size) return fail(h);

    // Data series encoding map
    size = in.itf8();
    start = in.p;
    count = in.itf8();
    if (!in.ok || size < 0 || count < 0) return fail(h);
    for (int32_t i = 0; i < count && in.ok; ++i) {
        if (!in.take(2)) break;
        const char key[2] = {char(in.p[0]), char(in.p[1])};
        in.p += 2;
        CramMapEntry e;
        // The key is packed with its first letter in the high byte, so BF becomes 0x4246.
        e.key = (uint8_t(key[0]) << 8) | uint8_t(key[1]);
        e.codec = in.itf8();
        e.size = in.itf8();
        if (!in.ok || e.size < 0 || !in.take(size_t(e.size))) break;
        e.offset = int32_t(in.p - b->data);
        const uint8_t* params = in.p;
        // The cursor passes the parameters before the entry is looked at, so that skipped entries
        // (a null encoding or an unknown key) do not put the parse out of step.
        in.p += e.size;
        if (e.codec == E_NULL) continue;
        const int id = cram_data_series_id(key);
        if (id < 0) {
            // An unknown key is not an error: like TM and TV it gets no decoder but is still
            // listed in rec_encoding_map.
            fprintf(stderr, "Unrecognised key: %.2s\n", key);
        } else if (id != DS_TM && id != DS_TV) {
            CramCodec* c = cram_codec_new_decoder(e.codec, params, e.size, kSeries[id].kind, fd->version);
            if (!c) return fail(h);
            // When a key occurs twice the later entry wins, and the decoder of the earlier one is
            // released before its pointer is overwritten.
            cram_codec_free(h->codecs[id]);
            h->codecs[id] = c;
        }
        h->rec_encoding_map.push_back(e);
    }
    if (!in.ok || in.p != start + size) return fail(h);

    // Tag encoding map
    size = in.itf8();
    start = in.p;
    count = in.itf8();
    if (!in.ok || size < 0 || count < 0) return fail(h);
    for (int32_t i = 0; i < count && in.ok; ++i) {
        CramMapEntry e;
        // A tag key is three bytes in one number, two for the name and one for the type: NM with
        // type C is 0x4E4D43. The mask drops whatever lies above them, so that the comparisons
        // with dictionary entries and version 1 keys are made on these 24 bits.
        e.key = in.itf8() & 0xffffff;
        e.codec = in.itf8();
        e.size = in.itf8();
        if (!in.ok || e.size < 0 || !in.take(size_t(e.size))) break;
        e.offset = int32_t(in.p - b->data);
        // Tag values are built as bytes appended to a block, since decodeRecord passes the slice's
        // tag block as the target of the decode call.
        e.codec_ptr = cram_codec_new_decoder(e.codec, in.p, e.size, VALUE_BYTES_BLOCK, fd->version);
        in.p += e.size;
        if (!e.codec_ptr) return fail(h);
        h->tag_encoding_map.push_back(e);
    }
    if (!in.ok || in.p != start + size) return fail(h);

    // The codecs of each tag list, looked up once.
    h->TL_codecs.resize(h->TD_list.size());
    // Resolves the tag lists to codecs once, so that decodeRecord needs no search per tag. The
    // list NMCMDZ has length 6 and so gives two codecs, in list order. A tag without an encoding
    // is kept as null and makes a record fail only when that record uses the list. If two entries
    // share a key, the last one counts.
    for (size_t t = 0; t < h->TD_list.size(); ++t) {
        const uint8_t* k = h->TD_buf.data() + h->TD_list[t];
        const size_t n = strlen(reinterpret_cast<const char*>(k)) / 3;
        for (size_t j = 0; j < n; ++j, k += 3) {
            const int32_t key = (k[0] << 16) | (k[1] << 8) | k[2];
            CramCodec* c = nullptr;
            for (const CramMapEntry& e : h->tag_encoding_map)
                if (e.key == key) c = e.codec_ptr;
            h->TL_codecs[t].push_back(c);
        }
    }
    h->batchable = cram_batch_series_unshared(h);
    return h;
}

// Tells whether integer series may be read ahead. Loading 256 values moves the block's position
// past them, so a block shared with another codec would be read wrongly: if BF and MQ alternate in
// block 7, a batch of BF would swallow the MQ values. The answer is false as soon as one batch
// series read from an external block shares that block with a different codec.
bool cram_batch_series_unshared(const CramCompressionHeader* h) {
    std::vector<std::pair<int, const CramCodec*>> uses;   // content id, codec
    auto note = [&](const CramCodec* c) {
        if (!c) return;
        // A negative start value, so that a codec which reports no second block adds nothing to
        // the list.
        int second = -2;
        const int first = c->blockIds(&second);
        if (first >= 0) uses.emplace_back(first, c);
        if (second >= 0) uses.emplace_back(second, c);
    };
    for (const CramCodec* c : h->codecs) note(c);
    for (const CramMapEntry& e : h->tag_encoding_map) note(e.codec_ptr);
    for (int ds : {DS_BF, DS_CF, DS_RL, DS_AP, DS_RG, DS_RI}) {
        const CramCodec* c = h->codecs[ds];
        // Series with another encoding are not batched by chooseBatches, so sharing does not
        // matter for them.
        if (!c || c->codec != E_EXTERNAL) continue;
        const int id = c->blockIds(nullptr);
        for (const auto& [other, codec] : uses)
            if (other == id && codec != c) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Slice header and slice reading

CramSliceHeader* cram_decode_slice_header(CramFd* fd, CramBlock* b) {
    if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return nullptr;
    }
    if (b->method != RAW && cram_uncompress_block(b) < 0) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return nullptr;
    }
    auto* h = new CramSliceHeader();
    // The type is kept because the layout depends on it: a mapped slice has reference id, start
    // and span in front and the embedded reference's block id behind the content ids, while the
    // other kind has neither.
    h->content_type = b->content_type;
    CramBytes in{b->data, b->data + b->size()};
    if (b->content_type == MAPPED_SLICE) {
        h->ref_seq_id = in.itf8();
        h->ref_seq_start = in.itf8();
        h->ref_seq_span = in.itf8();
    }
    h->num_records = in.itf8();
    // The counter is a 64-bit value from version 3 on and a 32-bit one in version 2; version 1
    // stores none. It is the base of the names generated for records that have no stored name.
    if (fd->version >= 0x300) h->record_counter = in.ltf8();
    else if ((fd->version >> 8) == 2) h->record_counter = int64_t(in.itf8());
    h->num_blocks = in.itf8();
    h->num_content_ids = in.itf8();
    // A content id takes at least one byte, so the count cannot exceed the bytes left. This must
    // be tested before the resize below, which would otherwise take its size from a damaged
    // number.
    if (!in.ok || h->num_content_ids < 0 || h->num_content_ids > in.end - in.p || h->num_records < 0 ||
        h->num_blocks < 0) {
        delete h;
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return nullptr;
    }
    h->block_content_ids.resize(size_t(h->num_content_ids));
    for (int32_t& id : h->block_content_ids) id = in.itf8();
    if (b->content_type == MAPPED_SLICE) h->ref_base_id = in.itf8();
    if ((fd->version >> 8) != 1 && in.take(16)) memcpy(h->md5, in.p, 16);
    if (!in.ok) {
        delete h;
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return nullptr;
    }
    return h;
}

CramSlice* cram_read_slice(CramFd* fd) {
    CramBlock* b = cram_read_block(fd);
    if (!b) return nullptr;
    if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
        fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        cram_free_block(b);
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return nullptr;
    }
    auto* s = new CramSlice();
    // The slice takes the header block over before the header is parsed, so that from here on
    // cram_free_slice releases everything on the failure paths.
    s->hdr_block = b;
    s->hdr = cram_decode_slice_header(fd, b);
    if (!s->hdr || s->hdr->num_blocks > 65536 || s->hdr->num_records > kMaxSliceRecords) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        cram_free_slice(s);
        return nullptr;
    }
    // The blocks are stored as they were read; cram_select_data_series uncompresses them later,
    // which lets reading and decoding be separate steps.
    for (int i = 0; i < s->hdr->num_blocks; ++i) {
        CramBlock* x = cram_read_block(fd);
        if (!x) {
            cram_free_slice(s);
            return nullptr;
        }
        s->block.push_back(x);
    }
    // Ids 0..1023 by table; the others (tag blocks are often keyed by the tag's three bytes) in a short list.
    // The first block of an id wins, as in a scan of the blocks in file order.
    s->block_by_id.assign(1024, nullptr);
    // An id such as 11 goes to the table, while one made from a tag's bytes, such as 0x4E4D43
    // (5131587), goes to the list. Both hold borrowed pointers, the blocks staying owned by the
    // slice's block vector.
    s->block_other_ids.clear();
    for (CramBlock* x : s->block) {
        if (x->content_type != EXTERNAL) continue;
        if (x->content_id >= 0 && x->content_id < 1024) {
            if (!s->block_by_id[size_t(x->content_id)]) s->block_by_id[size_t(x->content_id)] = x;
        } else if (std::none_of(s->block_other_ids.begin(), s->block_other_ids.end(),
                                [x](const std::pair<int32_t, CramBlock*>& e) { return e.first == x->content_id; })) {
            s->block_other_ids.emplace_back(x->content_id, x);
        }
    }
    // Tells cram_get_block_by_id that a miss in the list is final, so that it need not scan the
    // blocks.
    s->other_ids_indexed = true;
    s->last_apos = s->hdr->ref_seq_start;
    return s;
}

// After a successful decode the block vector is empty and the quality block, if kept, is held by
// qual_blk alone; before that it is the other way round. A block is therefore freed once in either
// state. The codecs are not touched, as they belong to the compression header.
void cram_free_slice(CramSlice* s) {
    if (!s) return;
    delete s->hdr;
    cram_free_block(s->hdr_block);
    for (CramBlock* b : s->block) cram_free_block(b);
    cram_free_block(s->qual_blk);
    delete s;
}

// Returns a borrowed pointer to an external block, or null. The scan at the end serves slices
// whose index was not built. Once cram_decode_slice has succeeded the index is empty, and lookups
// find nothing.
CramBlock* cram_get_block_by_id(CramSlice* s, int id) {
    if (!s->block_by_id.empty() && id >= 0 && id < 1024) return s->block_by_id[size_t(id)];
    if (s->other_ids_indexed) {
        for (const auto& e : s->block_other_ids)
            if (e.first == id) return e.second;
        return nullptr;
    }
    for (CramBlock* b : s->block)
        if (b->content_type == EXTERNAL && b->content_id == id) return b;
    return nullptr;
}

// Uncompresses each block of the slice in turn, whatever series it belongs to, and stops at the
// first failure. Neither the descriptor nor the compression header influences the choice.
int cram_select_data_series(CramFd* fd, CramCompressionHeader* h, CramSlice* s) {
    for (CramBlock* b : s->block)
        if (cram_uncompress_block(b) < 0) return -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Record decoding

namespace {

// Needs 33 bytes of room: 32 digits and a terminator. Each step writes two digits and a zero, and
// the next step overwrites that zero.
void md5hex(const uint8_t d[16], char out[33]) {
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
}

void md5Of(const void* data, size_t n, uint8_t out[16]) { md5Digest(data, n, out); }

// One slice's decoding state: the descriptor, the compression header and the core block.
struct SliceDecoder {
    CramFd* fd = nullptr;
    CramContainer* c = nullptr;
    CramCompressionHeader* h = nullptr;
    CramSlice* s = nullptr;
    CramBlock* core = nullptr;
    int rgUnknown = -1;     // index of a last read group named "UNKNOWN"

    // Reads one value of a series and moves its stream on by one. A series without a codec is an
    // error at the moment a record needs it, not when the header is parsed, so files may leave out
    // series they do not use.
    int decInt(int ds, int32_t* v) {
        CramCodec* codec = h->codecs[ds];
        if (!codec) return -1;
        int one = 1;
        return codec->decode(s, core, v, &one);
    }

    // The integer series read 256 records at a time when their external blocks are their own.
    static constexpr int kBatch = 256;
    // The order must match the B_ constants below, because series, loadBatch and chooseBatches use
    // one index for the series id, the flag and the buffer.
    static constexpr int kBatchSeries[6] = {DS_BF, DS_CF, DS_RL, DS_AP, DS_RG, DS_RI};
    enum { B_BF, B_CF, B_RL, B_AP, B_RG, B_RI };
    bool batched[6] = {};
    int32_t batch[6][kBatch] = {};
    // Record index of batch[k][0]; series subtracts it from a record's index to find its value.
    int batchBase = 0;

    // Picks the series that can be read ahead: those with a plain external integer encoding, in a
    // header whose batch series do not share their blocks. A series left out is still read
    // correctly, one value at a time, through decInt.
    void chooseBatches() {
        const bool v1 = (fd->version >> 8) == 1;
        for (int k = 0; k < 6; ++k) {
            const CramCodec* c = h->codecs[kBatchSeries[k]];
            batched[k] = h->batchable && c && c->codec == E_EXTERNAL && c->kind == VALUE_INT;
        }
        if (v1) batched[B_CF] = batched[B_RI] = false;
        // decodeRecord reads RI only for a multi-reference slice (reference id -2). Loading it for
        // other slices would demand values that no record consumes.
        if (s->hdr->ref_seq_id != -2) batched[B_RI] = false;
    }
    // At the first record of a batch: reads the batched series' values of min(256, left) records.
    int loadBatch(int first, int n) {
        // Must run before record first is decoded. With 600 records it is called at 0, 256 and 512
        // and loads 256, 256 and 88 values, so it does not ask a stream for more values than there
        // are records.
        batchBase = first;
        int count = std::min(kBatch, n - first);
        for (int k = 0; k < 6; ++k) {
            if (!batched[k]) continue;
            // The count is passed by pointer, so each series gets its own copy of it.
            int c = count;
            if (h->codecs[kBatchSeries[k]]->decode(s, core, batch[k], &c) < 0) return -1;
        }
        return 0;
    }
    // Record 300 lies in the batch that starts at 256, so its value is at index 44. An unbatched
    // series falls through to a single read, which relies on records being decoded in ascending
    // order.
    int series(int k, int i, int32_t* v) {
        if (!batched[k]) return decInt(kBatchSeries[k], v);
        *v = batch[k][i - batchBase];
        return 0;
    }
    int decByte(int ds, uint8_t* v) {
        CramCodec* codec = h->codecs[ds];
        if (!codec) return -1;
        int one = 1;
        return codec->decode(s, core, v, &one, 1);
    }
    // n bytes (or a stream-given count for byte arrays) into out with cap bytes of room; *n set to the count.
    int decBytes(int ds, char* out, int* n, int cap) {
        CramCodec* codec = h->codecs[ds];
        if (!codec) return -1;
        return codec->decode(s, core, out, n, cap);
    }

    // The quality block when stored qualities are read from an external block of their own bytes: records
    // then keep their place in it instead of a copy.
    CramBlock* qualBlock = nullptr;
    // Where the current record's qualities are built: its place in the slice's qual, or (when they are read from
    // qualBlock) qualScratch, which quality features may write before the stored qualities replace them.
    char* qualOut = nullptr;
    std::string qualScratch;
    // The current record's bases are built here, then kept in the slice as BAM's 4-bit codes, two to a byte.
    char* seqOut = nullptr;
    std::string seqScratch;
    void packSeq(CramRecord& cr) {
        // The record's bases start at a byte of their own, so an odd length leaves the low half of
        // its last byte zero: ACGTA takes the three bytes 0x12 0x48 0x10. cram_record_to_bam
        // relies on this layout when it copies the bytes as they are.
        const size_t n = size_t(cr.len), at = s->seqs.size();
        cr.seq = int32_t(at);
        s->seqs.resize(at + (n + 1) / 2);
        auto* p = reinterpret_cast<uint8_t*>(s->seqs.data() + at);
        const auto* b = reinterpret_cast<const unsigned char*>(seqOut);
        size_t i = 0;
        for (; i + 1 < n; i += 2) *p++ = uint8_t(bamBaseCodes[b[i]] << 4 | bamBaseCodes[b[i + 1]]);
        if (i < n) *p = uint8_t(bamBaseCodes[b[i]] << 4);
    }
    // The rl stored qualities of a record (into out, or as its place in qualBlock). 0 or -1.
    int takeQualities(CramRecord& cr, char* out, int rl) {
        if (rl <= 0) return 0;
        int n = rl;
        if (!qualBlock) return decBytes(DS_QS, out, &n, rl);
        // The position has to be noted before the decode call moves it. It cannot be summed up
        // from read lengths, because the features B and Q take single qualities from the same
        // series in between.
        const size_t at = qualBlock->idx;
        if (decBytes(DS_QS, nullptr, &n, rl) < 0) return -1;
        cr.qual = int32_t(at);
        cr.qual_in_block = true;
        return 0;
    }

    int decodeSeq(CramRecord& cr, SamHeaderInfo* sh);
    int decodeRecord(int i, SamHeaderInfo* sh);
};

// The reference window of one record: bases of ws..we (1-based), from the slice or fetched whole.
struct Window {
    // Borrowed memory: ref[0] is the base at position ws, and both ends belong to the window.
    const char* ref = nullptr;
    int64_t ws = 0, we = 0;
    bool own = false;
    // With ws 101, the 0-based position 100 becomes 101 and reads ref[0]. Positions outside the
    // window, and a window without a reference, give 'N', so callers need no range check of their
    // own.
    char base(int64_t pos0) const {   // 0-based position
        const int64_t p = pos0 + 1;
        return ref && p >= ws && p <= we ? ref[p - ws] : 'N';
    }
    bool has(int64_t pos0) const { return ref && pos0 + 1 >= ws && pos0 + 1 <= we; }
};

// Writes the number without a terminator; 16 bytes are enough for an int of at most 11 characters.
void appendRun(std::string& md, int run) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, run);
    md.append(buf, size_t(r.ptr - buf));
}

// Rebuilds a mapped read from the reference and its features, the stored differences. Stretches
// between features are copied from the reference and count as matches. Along the way it builds the
// CIGAR and, if wanted, MD and NM, then reads mapping quality and stored qualities. seqPos is the
// 1-based next base of the read and refPos the 0-based next base of the reference; a feature must
// advance those its operation consumes.
int SliceDecoder::decodeSeq(CramRecord& cr, SamHeaderInfo* sh) {
    const int32_t rl = cr.len;
    Window w;
    bool decodeMd = false;
    const int64_t hdrLen = cr.ref_id >= 0 && cr.ref_id < int(fd->refs.size()) ? fd->refs[size_t(cr.ref_id)].length : 0;
    // The slice's own window comes first. Without one, a slice that spans several references gets
    // the whole reference of this record. MD and NM can be regenerated only where one of the two
    // gives a reference.
    if (s->ref) {
        w.ref = s->ref;
        w.ws = s->ref_start;
        w.we = s->ref_end;
        decodeMd = fd->decode_md;
    } else if (!fd->no_ref && cr.ref_id >= 0) {
        const char* r = cram_refs_fetch(fd, nullptr, cr.ref_id, 1, hdrLen, true);
        if (r) {
            w.ref = r;
            w.ws = 1;
            w.we = std::min<int64_t>(hdrLen, fd->ref_cache_len);
            decodeMd = fd->decode_md;
        }
    }
    char* seq = seqOut;
    char* qual = qualOut;
    // Without stored qualities a record has none ('*'), unless features give some: then the others are 30.
    const bool noQual = !(cr.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES);
    bool qualSet = false;
    if (noQual) memset(qual, 0xff, size_t(rl));
    // Must run before a feature writes a quality, because the first call overwrites the whole
    // array. A read of five bases with a single Q feature of 12 at position 3 ends up as 30 30 12
    // 30 30.
    auto someQual = [&] {
        if (noQual && !qualSet) memset(qual, 30, size_t(rl));
        qualSet = true;
    };
    // Without bases MD and NM are not rebuilt, and stored copies of them stay with the record.
    if (cr.cram_flags & CRAM_FLAG_NO_SEQ) decodeMd = false;
    thread_local std::string md;
    md.clear();

    int32_t fn = 0;
    if (decInt(DS_FN, &fn) < 0 || fn < 0) return -1;
    // The alignment start is 1-based and refPos 0-based. The pending CIGAR element starts as a
    // match of length 0, which toOp drops without storing it.
    int64_t refPos = int64_t(cr.apos) - 1;
    int32_t seqPos = 1, prevPos = 0;
    uint32_t cigOp = BAM_CMATCH;
    int64_t cigLen = 0;
    int64_t run = 0, nm = 0;
    cr.cigar = int32_t(s->ncigar);
    auto pushCigar = [&](uint32_t op, int64_t len) {
        // Growing may move the array, so records refer to their CIGAR by index and not by pointer.
        if (s->ncigar + 2 >= s->cigar.size()) s->cigar.resize(std::max<size_t>(1024, s->cigar.size() * 2));
        // BAM's form of an element, with the length above the four operation bits: 100M is 100 *
        // 16 + 0 = 1600.
        s->cigar[s->ncigar++] = uint32_t(len) << 4 | op;
    };
    // Closes the pending element when it is not op.
    auto toOp = [&](uint32_t op) {
        // Neighbouring features with the same operation merge: two single-base insertions give one
        // 2I. The finished element is stored only when the operation changes, so the last one has
        // to be pushed after the feature loop.
        if (cigOp != op) {
            if (cigLen) pushCigar(cigOp, cigLen);
            cigOp = op;
            cigLen = 0;
        }
    };
    // A feature that only adds a length of its own to the CIGAR (and to the reference position when it consumes it).
    auto lengthOp = [&](int ds, uint32_t op, bool consumesRef) {
        int32_t len;
        if (decInt(ds, &len) < 0 || len < 0) return false;
        toOp(op);
        cigLen += len;
        if (consumesRef) refPos += len;
        return true;
    };
    auto fillFromRef = [&](int32_t from, int32_t n, std::atomic<bool>& warned) {
        // bases of the read [from, from + n) (0-based) from the reference at refPos
        if (rl <= 0 || n <= 0) return;
        // When the whole stretch lies inside both the window and the reference it is copied at
        // once; otherwise the loop below decides base by base. refPos is not advanced here, that
        // is left to the caller.
        if (cr.ref_id >= 0 && w.ref && refPos + 1 >= w.ws && refPos + n <= w.we &&
            (hdrLen <= 0 || refPos + n <= hdrLen)) {
            memcpy(seq + from, w.ref + (refPos + 1 - w.ws), size_t(n));
            return;
        }
        // Past the reference's end a base becomes 'N' with one warning, outside the window 'N'
        // without a warning, and with no reference at all '='.
        for (int32_t k = 0; k < n; ++k) {
            const int64_t p = refPos + k;
            char base;
            if (cr.ref_id >= 0 && w.ref) {
                if (hdrLen > 0 && p >= hdrLen) {
                    if (!warned.exchange(true)) fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
                    base = 'N';
                } else {
                    base = w.base(p);
                }
            } else {
                base = '=';
            }
            seq[from + k] = base;
        }
    };
    // Deletions, clips and pads add features without adding bases, so a count above the read
    // length is allowed. It is refused when it also exceeds 1048576: a read of 100 bases passes
    // with 1000 features but not with 2000000.
    if (int64_t(fn) > int64_t(rl) + 16 && fn > 1 << 20) return -1;

    for (int32_t f = 0; f < fn; ++f) {
        uint8_t fc;
        int32_t fp;
        if (decByte(DS_FC, &fc) < 0 || decInt(DS_FP, &fp) < 0) return -1;
        // Feature positions are stored as the distance from the previous feature. Several features
        // may share a position (distance 0), and rl + 1 is valid because a deletion or a hard clip
        // can follow the last base. The sum is made in 64 bits so that a damaged distance cannot
        // overflow.
        const int64_t pos64 = int64_t(prevPos) + fp;
        if (pos64 < 1 || pos64 > int64_t(rl) + 1) return -1;
        const int32_t pos = int32_t(pos64);
        prevPos = pos;
        // The bases skipped up to this feature equal the reference. If the first feature of a read
        // is at position 4, bases 1 to 3 are copied, the CIGAR gets three matches and seqPos
        // becomes 4.
        if (pos > seqPos) {
            const int32_t gap = pos - seqPos;
            fillFromRef(seqPos - 1, gap, warnedGap);
            if (cigOp != BAM_CMATCH) toOp(BAM_CMATCH);
            cigLen += gap;
            refPos += gap;
            run += gap;
            seqPos = pos;
        }
        // Zero for a feature at rl + 1, where features that write bases or qualities are then
        // refused or limited to no bytes. It is also the room given to the decoders, which keeps
        // them inside the read's buffers.
        const int32_t room = rl - (pos - 1);   // bases from the feature position to the read's end
        switch (fc) {
            case 'B': {
                uint8_t base, q;
                if (decByte(DS_BA, &base) < 0 || decByte(DS_QS, &q) < 0) return -1;
                if (room < 1) return -1;
                someQual();
                seq[pos - 1] = char(base);
                qual[pos - 1] = char(q);
                toOp(BAM_CMATCH);
                ++cigLen;
                ++refPos;
                ++seqPos;
                break;
            }
            case 'X': {
                uint8_t bs;
                // A code selects one of the matrix's four columns, so values above 3 are refused.
                // With the default matrix, code 1 against reference A picks G from the row CGTN;
                // where the reference base is not known, the fifth row is used.
                if (decByte(DS_BS, &bs) < 0 || bs > 3) return -1;
                const bool known = w.ref && (hdrLen <= 0 || refPos < hdrLen) && w.has(refPos);
                const char rb = known ? w.base(refPos) : 'N';
                const int row = known ? nucleotideCode[uint8_t(rb)] : 4;
                if (room >= 1) seq[pos - 1] = h->substitution_matrix[row][bs];
                toOp(BAM_CMATCH);
                ++cigLen;
                if (decodeMd && known) {
                    // MD has the form of match counts with reference bases between them: after 5
                    // matches a mismatch on A adds 5A. The run restarts at 0, and a second
                    // mismatch right after it is written with the count 0.
                    appendRun(md, int(run));
                    md += rb;
                    run = 0;
                }
                ++refPos;
                ++nm;
                ++seqPos;
                break;
            }
            case 'D': {
                int32_t dl;
                if (decInt(DS_DL, &dl) < 0 || dl < 0) return -1;
                toOp(BAM_CDEL);
                cigLen += dl;
                // A deletion writes the run, a caret and the deleted reference bases: 10 matches,
                // a deletion of AC and 6 more matches give 10^AC6. Read position and seqPos stay,
                // as no base of the read is used.
                if (decodeMd) {
                    appendRun(md, int(run));
                    md += '^';
                    for (int32_t k = 0; k < dl; ++k) md += w.base(refPos + k);
                    run = 0;
                }
                refPos += dl;
                nm += dl;
                break;
            }
            case 'I': {
                int n = 0;
                if (decBytes(DS_IN, rl > 0 ? seq + pos - 1 : nullptr, &n, room) < 0 || n < 0) return -1;
                if (n > room) return -1;
                // Inserted bases count towards NM but leave the match run alone, since MD does not
                // show insertions. The reference position does not move either.
                toOp(BAM_CINS);
                cigLen += n;
                nm += n;
                seqPos += n;
                break;
            }
            case 'i': {
                uint8_t base;
                if (decByte(DS_BA, &base) < 0 || room < 1) return -1;
                seq[pos - 1] = char(base);
                toOp(BAM_CINS);
                ++cigLen;
                ++nm;
                ++seqPos;
                break;
            }
            case 'N':
                // A skipped stretch (an intron) is no edit: NM leaves it out.
                if (!lengthOp(DS_RS, BAM_CREF_SKIP, true)) return -1;
                break;
            case 'S': {
                int n = 1;
                // Version 1 has its clipped bases in the IN series, later versions in SC. When the
                // header has no codec for the series, the clip is taken as a single N.
                const int ds = (fd->version >> 8) == 1 ? DS_IN : DS_SC;
                if (h->codecs[ds]) {
                    if (decBytes(ds, rl > 0 ? seq + pos - 1 : nullptr, &n, room) < 0 || n < 0 || n > room) return -1;
                } else {
                    if (room < 1) return -1;
                    seq[pos - 1] = 'N';
                }
                // The clip is stored at once instead of being left pending, so the pending element
                // is closed first and its length set to 0 afterwards.
                if (cigLen) pushCigar(cigOp, cigLen);
                pushCigar(BAM_CSOFT_CLIP, n);
                cigOp = BAM_CSOFT_CLIP;
                cigLen = 0;
                seqPos += n;
                break;
            }
            case 'H':
                if (!lengthOp(DS_HC, BAM_CHARD_CLIP, false)) return -1;
                break;
            case 'P':
                if (!lengthOp(DS_PD, BAM_CPAD, false)) return -1;
                break;
            case 'Q': {
                uint8_t q;
                if (decByte(DS_QS, &q) < 0 || room < 1) return -1;
                someQual();
                qual[pos - 1] = char(q);
                break;
            }
            case 'b': {
                int n = 0;
                if (decBytes(DS_BB, rl > 0 ? seq + pos - 1 : nullptr, &n, room) < 0 || n < 0 || n > room) return -1;
                toOp(BAM_CMATCH);
                cigLen += n;
                refPos += n;
                seqPos += n;
                break;
            }
            case 'q': {
                // A stretch of qualities: the bases, the CIGAR and the positions stay as they are.
                someQual();
                int n = 0;
                if (decBytes(DS_QQ, rl > 0 ? qual + pos - 1 : nullptr, &n, room) < 0 || n < 0 || n > room) return -1;
                break;
            }
            default:
                return -1;
        }
        // Keeps an element within the 28 bits BAM has for its length: 2^27 pending plus a further
        // stretch of at most 2^26 read bases stays below 2^28. It also ensures that refPos still
        // fits 32 bits before the next feature.
        if (cigLen > (int64_t(1) << 27) || refPos > INT32_MAX) return -1;
    }
    // The bases behind the last feature equal the reference. A read of 100 bases with no features
    // is handled here entirely and gets the CIGAR 100M and, if rebuilt, the MD 100.
    if (seqPos <= rl) {
        const int32_t tail = rl - seqPos + 1;
        fillFromRef(seqPos - 1, tail, warnedTail);
        if (cigOp != BAM_CMATCH) toOp(BAM_CMATCH);
        cigLen += tail;
        refPos += tail;
        run += tail;
    }
    // MD has to end in a number, so the run is written even when it is 0, as in 5A0.
    if (decodeMd) appendRun(md, int(run));
    if (cigLen) pushCigar(cigOp, cigLen);
    cr.ncigar = int32_t(s->ncigar) - cr.cigar;
    // The 0-based position after the last aligned base equals the 1-based position of that base: a
    // start of 101 with 50M ends at refPos 150, which is aend 150.
    cr.aend = int32_t(refPos);
    if (w.ref && cr.apos < w.ws) {
        const char* name = cr.ref_id >= 0 && cr.ref_id < int(fd->refs.size()) ? fd->refs[size_t(cr.ref_id)].name.c_str() : "?";
        fprintf(stderr, "Failed to decode read %.*s at %s:%d\n", int(cr.name_len),
                reinterpret_cast<const char*>(s->name_blk.data) + cr.name, name, cr.apos);
        return -1;
    }
    // Mapping quality and qualities are stored behind the features, so reading them earlier would
    // take wrong values wherever series share a stream.
    int32_t mq;
    if (decInt(DS_MQ, &mq) < 0) return -1;
    cr.mqual = mq;
    if ((cr.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES) && takeQualities(cr, qual, rl) < 0) return -1;
    // The length is cleared only now, because the features, the CIGAR and the qualities above
    // needed the true one. packSeq then stores no bases.
    if (cr.cram_flags & CRAM_FLAG_NO_SEQ) cr.len = 0;
    if (decodeMd) {
        // Stored copies go (the later one first, so that the earlier one's offsets still hold).
        int32_t* stored[2] = {cr.storedMd, cr.storedNm};
        if (stored[0][0] < stored[1][0]) std::swap(stored[0], stored[1]);
        for (int32_t* t : stored) {
            // An empty range means that the tag was not stored. The tags of this record are the
            // last bytes of the tag block, so closing the gap moves nothing that belongs to other
            // records.
            if (t[1] <= t[0]) continue;
            const size_t len = size_t(t[1] - t[0]);
            memmove(s->aux_blk.data + t[0], s->aux_blk.data + t[1], s->aux_blk.byte - size_t(t[1]));
            s->aux_blk.byte -= len;
            cr.aux_size -= int32_t(len);
            --cr.ntags;
            t[0] = t[1] = 0;
        }
        const uint8_t mdTag[3] = {'M', 'D', 'Z'};
        s->aux_blk.append(mdTag, 3);
        // The extra byte is the terminating zero that a Z tag must have.
        s->aux_blk.append(md.data(), md.size() + 1);
        cr.aux_size += int32_t(3 + md.size() + 1);
    }
    if (decodeMd) {
        const uint8_t nmTag[3] = {'N', 'M', 'I'};
        s->aux_blk.append(nmTag, 3);
        const int32_t v = int32_t(nm);
        s->aux_blk.append(&v, 4);
        // Two bytes of name, one of type and four of value.
        cr.aux_size += 7;
    }
    return 0;
}

int SliceDecoder::decodeRecord(int i, SamHeaderInfo* sh) {
    // Reads one record in the order of the format: flags, reference, length, position, read group,
    // name, mate, tags, then bases and qualities. Results go to the record's entry and to the ends
    // of the slice's arrays, so records must be decoded in ascending order, and a failure leaves
    // the slice unusable.
    CramRecord& cr = s->crecs[size_t(i)];
    const bool v1 = (fd->version >> 8) == 1;
    int32_t bf;
    // The value indexes a table of flag translations, hence the limit of 4095, twelve flag bits.
    if (series(B_BF, i, &bf) < 0 || bf < 0 || bf > 4095) return -1;
    cr.flags = fd->bam_flag_swap[bf];
    int32_t cf;
    if (series(B_CF, i, &cf) < 0) return -1;
    cr.cram_flags = cf;
    if (!v1 && s->hdr->ref_seq_id == -2) {
        if (series(B_RI, i, &cr.ref_id) < 0) return -1;
    } else {
        cr.ref_id = s->hdr->ref_seq_id;
    }
    if (cr.ref_id < -1 || cr.ref_id >= int(fd->refs.size())) return -1;
    if (series(B_RL, i, &cr.len) < 0 || cr.len < 0 || cr.len > kMaxReadLength) return -1;
    int32_t ap;
    if (series(B_AP, i, &ap) < 0) return -1;
    // With AP_delta the stored number is the distance from the previous record, the first one
    // counting from the slice's start: after a record at 1000, a 5 means 1005. The sum is kept in
    // 64 bits and limited to half the 32-bit range, so that adding to a position later has room.
    int64_t apos = h->AP_delta ? s->last_apos + ap : int64_t(ap);
    if (apos < INT32_MIN / 2 || apos > INT32_MAX / 2) return -1;
    cr.apos = int32_t(apos);
    s->last_apos = apos;
    if (series(B_RG, i, &cr.rg) < 0) return -1;
    // A last read group named UNKNOWN stands for no group, so its records get no RG tag.
    if (cr.rg == rgUnknown && rgUnknown >= 0) cr.rg = -1;
    cr.name_len = 0;
    // Appends the name to the slice's name block and takes the length from the block's growth. It
    // is called at one of two places: here when the header keeps names, or after the mate flags
    // when names are dropped and the record is detached.
    auto readName = [&]() -> int {
        cr.name = int32_t(s->name_blk.byte);
        CramCodec* codec = h->codecs[DS_RN];
        if (!codec) return -1;
        int n = 1;
        if (codec->decode(s, core, &s->name_blk, &n) < 0) return -1;
        cr.name_len = int32_t(s->name_blk.byte) - cr.name;
        return 0;
    };
    if (h->read_names_included && readName() < 0) return -1;
    cr.mate_line = -1;
    cr.mate_ref_id = -1;
    cr.mate_pos = 0;
    // A detached record carries its mate's data itself. For a mate further down in the slice only
    // the distance is stored, and cram_decode_slice copies the data once both records are decoded.
    if (cf & CRAM_FLAG_DETACHED) {
        if (decInt(DS_MF, &cr.mate_flags) < 0) return -1;
        if (!h->read_names_included && readName() < 0) return -1;
        if (decInt(DS_NS, &cr.mate_ref_id) < 0 || decInt(DS_NP, &cr.mate_pos) < 0 || decInt(DS_TS, &cr.tlen) < 0)
            return -1;
        if (cr.mate_ref_id < -1 || cr.mate_ref_id >= int(fd->refs.size())) return -1;
    } else if (cf & CRAM_FLAG_MATE_DOWNSTREAM) {
        int32_t nf;
        if (decInt(DS_NF, &nf) < 0 || nf < 0) return -1;
        // The stored number counts the records in between, so 0 in record 10 means that the mate
        // is record 11. The limit avoids an overflow, and an index beyond the slice is dealt with
        // in the mate pass.
        cr.mate_line = int32_t(std::min<int64_t>(int64_t(i) + 1 + nf, INT32_MAX));
        // Marks a template length that is still to be computed; the mate pass replaces it by a
        // length or by 0.
        cr.tlen = INT32_MIN;
        cr.mate_flags = 0;
    } else {
        cr.mate_flags = 0;
        cr.tlen = INT32_MIN;
    }

    // Aux tags
    cr.aux = int32_t(s->aux_blk.byte);
    cr.aux_size = 0;
    cr.storedMd[0] = cr.storedMd[1] = cr.storedNm[0] = cr.storedNm[1] = 0;
    if (!v1) {
        int32_t tl;
        if (decInt(DS_TL, &tl) < 0 || tl < 0 || tl >= int(h->TD_list.size())) return -1;
        cr.TL = tl;
        // The key pointer walks the dictionary entries three bytes at a time, in step with the
        // codecs that the header parser stored for the same list.
        const uint8_t* key = h->TD_buf.data() + h->TD_list[size_t(tl)];
        const std::vector<CramCodec*>& codecs = h->TL_codecs[size_t(tl)];
        cr.ntags = int32_t(codecs.size());
        for (CramCodec* codec : codecs) {
            if (!codec) return -1;
            const size_t start = s->aux_blk.byte;
            s->aux_blk.append(key, 3);
            int n = 1;
            if (codec->decode(s, core, &s->aux_blk, &n) < 0) return -1;
            // MD and NM come from the alignment itself: with decode_md off there are none; with it on the stored
            // copies give way to the regenerated ones, or stay where none can be made (see decodeSeq).
            const bool md = key[0] == 'M' && key[1] == 'D', nm = key[0] == 'N' && key[1] == 'M';
            // The value is decoded even when it is not wanted, because its stream must move on for
            // the next record; cutting the block back to start then drops it.
            if ((md || nm) && !fd->decode_md) {
                s->aux_blk.byte = start;
                --cr.ntags;
            } else {
                if (md || nm) {
                    int32_t* at = md ? cr.storedMd : cr.storedNm;
                    at[0] = int32_t(start);
                    at[1] = int32_t(s->aux_blk.byte);
                }
                cr.aux_size += int32_t(s->aux_blk.byte - start);
            }
            key += 3;
        }
    } else {
        // Version 1 has no tag dictionary: a record gives a tag count and then a key before each
        // value, and the codec is searched per tag.
        int32_t tc;
        uint8_t tcb;
        if (decByte(DS_TC, &tcb) < 0) return -1;
        tc = tcb;
        cr.ntags = tc;
        for (int32_t t = 0; t < tc; ++t) {
            int32_t key;
            if (decInt(DS_TN, &key) < 0) return -1;
            CramCodec* codec = nullptr;
            for (const CramMapEntry& e : h->tag_encoding_map)
                if (e.key == (key & 0xffffff)) codec = e.codec_ptr;
            if (!codec) return -1;
            const uint8_t k[3] = {uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key)};
            s->aux_blk.append(k, 3);
            const size_t before = s->aux_blk.byte;
            int n = 1;
            if (codec->decode(s, core, &s->aux_blk, &n) < 0) return -1;
            cr.aux_size += int32_t(3 + s->aux_blk.byte - before);
        }
    }

    // Sequence and qualities
    cr.seq = int32_t(s->seqs.size());
    cr.qual = int32_t(s->qual.size());
    cr.qual_in_block = false;
    // Offsets into the base array are 32-bit signed numbers, so a slice whose array would outgrow
    // them is refused.
    if (s->seqs.size() + size_t(cr.len) > (size_t(1) << 31) - 1) return -1;
    if (seqScratch.size() < size_t(cr.len)) seqScratch.resize(size_t(cr.len));
    seqOut = seqScratch.data();
    // Filler for bases that neither a feature nor the reference sets below.
    memset(seqOut, s->ref ? 'N' : '=', size_t(cr.len));
    if (qualBlock && (cf & CRAM_FLAG_PRESERVE_QUAL_SCORES)) {
        if (qualScratch.size() < size_t(cr.len)) qualScratch.resize(size_t(cr.len));
        qualOut = qualScratch.data();
    } else {
        // The pointer is taken after the resize, which may move the array; cr.qual was noted
        // before it and so points at the start of the new bytes.
        s->qual.resize(s->qual.size() + size_t(cr.len));
        qualOut = s->qual.data() + cr.qual;
    }
    // An unmapped read has its bases stored in full and no features, so it gets no CIGAR, a
    // mapping quality of 0 and an end equal to its start. Missing qualities are set to 0xff, BAM's
    // mark for none.
    if (cr.flags & 4) {
        cr.cigar = int32_t(s->ncigar);
        cr.ncigar = 0;
        cr.aend = cr.apos;
        cr.mqual = 0;
        char* seq = seqOut;
        char* qual = qualOut;
        if (cr.len > 0) {
            int n = cr.len;
            if (decBytes(DS_BA, seq, &n, cr.len) < 0) return -1;
        }
        if (cf & CRAM_FLAG_PRESERVE_QUAL_SCORES) {
            if (takeQualities(cr, qual, cr.len) < 0) return -1;
        } else {
            memset(qual, 0xff, size_t(cr.len));
        }
        packSeq(cr);
        return 0;
    }
    if (decodeSeq(cr, sh) < 0) return -1;
    packSeq(cr);
    return 0;
}

}  // namespace

int cram_decode_slice(CramFd* fd, CramContainer* c, CramSlice* s, SamHeaderInfo* sh) {
    CramCompressionHeader* h = c->comp_hdr;
    // Decodes a whole slice: uncompresses its blocks, finds and checks the reference window,
    // decodes the records, links mates and frees the blocks. It returns 0 or -1; after a failure
    // the blocks still belong to the slice, to be released by cram_free_slice.
    if (!h || cram_select_data_series(fd, h, s) < 0) return -1;
    SliceDecoder d;
    d.fd = fd;
    d.c = c;
    d.h = h;
    d.s = s;
    if (sh && sh->nrg() > 0 && sh->rg.back().name == "UNKNOWN") d.rgUnknown = sh->nrg() - 1;
    // The core block must come first. Its bit position is reset below to the top bit of byte 0,
    // since it is read from the highest bit down.
    if (s->block.empty() || s->block[0]->content_type != CORE) return -1;
    d.core = s->block[0];
    d.core->byte = 0;
    d.core->bit = 7;
    const int n = s->hdr->num_records;
    s->crecs.assign(size_t(n), CramRecord());
    s->cigar.resize(1024);
    s->ncigar = 0;
    s->seqs.clear();
    s->qual.clear();
    // Bases and qualities take the slice's own size up front when its quality block tells it (one byte a base),
    // so that they are not grown by doubling: else the largest slice seen so far.
    // Stored qualities read from an external block stay there: the block is kept with the slice.
    int64_t want = fd->size_seqs;
    if (const CramCodec* qs = h->codecs[DS_QS];
        qs && qs->codec == E_EXTERNAL && (qs->kind == VALUE_BYTE || qs->kind == VALUE_BYTES)) {
        int second = -2;
        const int id = qs->blockIds(&second);
        if (CramBlock* qb = id >= 0 ? cram_get_block_by_id(s, id) : nullptr) {
            want = std::max<int64_t>(want, qb->size());
            d.qualBlock = qb;
        }
    }
    // Two bases share a byte and an odd read wastes half of one, hence one spare byte per record:
    // 100 reads of 151 bases need 7600 bytes and 15100 / 2 + 100 reserves 7650. The cap keeps a
    // large block from reserving more than 256 MiB; the array can still grow.
    s->seqs.reserve(size_t(std::min<int64_t>(want / 2 + n, int64_t(1) << 28)));
    if (!d.qualBlock) s->qual.reserve(size_t(std::min<int64_t>(want, int64_t(1) << 28)));
    s->name_blk.byte = 0;
    s->aux_blk.byte = 0;

    // Reference window of the slice
    const CramSliceHeader* sh_ = s->hdr;
    s->ref = nullptr;
    s->ref_free = false;
    if (sh_->ref_seq_id >= 0) {
        if (sh_->ref_seq_id >= int(fd->refs.size())) return -1;
        // The reference may be embedded in the slice as a block. The window then points into that
        // block and is cut to its size: start 1001, span 500 and 400 bytes give 1001 to 1400.
        // ref_free stays false because the memory belongs to the block.
        if (sh_->ref_base_id >= 0) {
            CramBlock* eb = cram_get_block_by_id(s, sh_->ref_base_id);
            if (!eb) return -1;
            s->ref = reinterpret_cast<const char*>(eb->data);
            s->ref_start = sh_->ref_seq_start;
            s->ref_end = int64_t(sh_->ref_seq_start) + std::min<int64_t>(sh_->ref_seq_span, eb->size()) - 1;
        } else if (!fd->no_ref) {
            int64_t start = sh_->ref_seq_start, end = int64_t(sh_->ref_seq_start) + sh_->ref_seq_span - 1;
            if (start < 1) {
                fprintf(stderr, "Slice starts before base 1.\n");
                start = 1;
            }
            const int64_t len = fd->refs[size_t(sh_->ref_seq_id)].length;
            if (end > len) end = len;
            if (end >= start) {
                s->ref = cram_refs_fetch(fd, nullptr, sh_->ref_seq_id, start, end, false);
                s->ref_start = start;
                s->ref_end = end;
                // A fetched window has to be given back with cram_refs_release, and this flag
                // records that for the two places that do so.
                s->ref_free = s->ref != nullptr;
            } else {
                // An empty span: nothing to fetch, but a window all the same (reads past the end get N).
                s->ref = "";
                s->ref_start = start;
                s->ref_end = start - 1;
            }
        }
        // Having no reference is acceptable only if the header said that none is needed; in that
        // case decoding goes on with a null window.
        if (!s->ref && !fd->no_ref) {
            fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", sh_->ref_seq_id, sh_->ref_seq_start,
                    sh_->ref_seq_start + sh_->ref_seq_span - 1);
            fd->err_flags |= CRAMFD_REFERENCE_ERROR;
            return -1;
        }
        static const uint8_t zero[16] = {};
        // The check is left out for version 1, which stores no digest, when the user's setting
        // ignores it, and when the header's digest is all zero.
        if ((fd->version >> 8) != 1 && !fd->ignore_md5 && memcmp(sh_->md5, zero, 16) != 0) {
            uint8_t digest[16];
            bool mismatch = false;
            if (s->ref && sh_->ref_base_id < 0) {
                // The window may have been cut at base 1 or at the reference's end, so offset and
                // length are brought back inside it before the digest is made. A span of 100 with
                // a window of 80 bases is digested over 80.
                int64_t off = int64_t(sh_->ref_seq_start) - s->ref_start;
                if (off < 0) {
                    fprintf(stderr, "Slice starts before base 1.\n");
                    off = 0;
                }
                const int64_t wlen = s->ref_end - s->ref_start + 1;
                int64_t len = sh_->ref_seq_span;
                if (len > wlen) {
                    fprintf(stderr, "Slice ends beyond reference end.\n");
                    len = wlen;
                }
                len = std::min(len, wlen - off);
                md5Of(s->ref + off, size_t(std::max<int64_t>(len, 0)), digest);
            } else if (sh_->ref_base_id >= 0) {
                // The lookup succeeded when the window was set up, so the block exists. The digest
                // covers the whole block and not just the span.
                CramBlock* eb = cram_get_block_by_id(s, sh_->ref_base_id);
                md5Of(eb->data, eb->size(), digest);
            } else {
                // No reference is at hand although the header has a digest to compare, which
                // counts as a mismatch.
                mismatch = true;
                memset(digest, 0, 16);
            }
            if (mismatch || memcmp(digest, sh_->md5, 16) != 0) {
                char a[33], b[33];
                md5hex(sh_->md5, a);
                md5hex(digest, b);
                fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", sh_->ref_seq_id,
                        int(s->ref_start), int(s->ref_end));
                fprintf(stderr, "CRAM: %s\n", a);
                fprintf(stderr, "Ref : %s\n", b);
                // The release after the record loop is not reached from here, so a fetched window
                // is given back before returning.
                if (s->ref_free) cram_refs_release(fd, nullptr, s->ref);
                s->ref = nullptr;
                s->ref_free = false;
                fd->err_flags |= CRAMFD_REFERENCE_ERROR;
                return -1;
            }
        }
    }

    int result = 0;
    // The first record's position delta counts from the slice's start, so this is reset before
    // decoding.
    s->last_apos = sh_->ref_seq_start;
    d.chooseBatches();
    for (int i = 0; i < n; ++i) {
        // The batch has to be loaded before the first record that uses it, at indexes 0, 256, 512
        // and so on.
        if ((i % SliceDecoder::kBatch == 0 && d.loadBatch(i, n) < 0) || d.decodeRecord(i, sh) < 0) {
            result = -1;
            break;
        }
    }
    if (s->ref_free) cram_refs_release(fd, nullptr, s->ref);
    // Cleared on success and failure alike, since the window was given back or lies in a block
    // that is freed below.
    s->ref = nullptr;
    s->ref_free = false;
    if (result < 0) return -1;

    // A one-slice multi-reference container whose records all lie on one reference is treated as a
    // single-reference one while a range is read: later scans judge it by its extent without decoding it.
    if (fd->range_refid != -2 && sh_->ref_seq_id == -2 && c && c->max_slice == 1 && n > 0) {
        // The extent runs from the first record's position to the largest end found: a start of
        // 100 and an end of 250 give a span of 151. The loop stops at the first record on another
        // reference, and then nothing is changed.
        const int rid = s->crecs[0].ref_id;
        int64_t end = s->crecs[0].aend;
        bool one = true;
        for (int i = 1; i < n && one; ++i) {
            one = s->crecs[size_t(i)].ref_id == rid;
            end = std::max<int64_t>(end, s->crecs[size_t(i)].aend);
        }
        if (one) {
            const int32_t start = s->crecs[0].apos;
            const int32_t span = int32_t(std::min<int64_t>(end - start + 1, INT32_MAX));
            s->hdr->ref_seq_id = c->ref_seq_id = rid;
            s->hdr->ref_seq_start = c->ref_seq_start = start;
            s->hdr->ref_seq_span = c->ref_seq_span = span;
            // emplace keeps an entry that already exists for this container offset.
            fd->extents.emplace(c->offset, CramExtent{rid, start, int32_t(std::min<int64_t>(end, INT32_MAX))});
        }
    }

    // Mates within the slice
    for (int i = 0; i < n; ++i) {
        CramRecord& cr = s->crecs[size_t(i)];
        // No mate was linked within the slice. The mate's flags come from the record itself, where
        // bit 1 means a mate on the reverse strand and bit 2 an unmapped mate.
        if (cr.mate_line < 0) {
            if (cr.mate_flags & 1) cr.flags |= 0x1 | 0x20;
            if (cr.mate_flags & 2) cr.flags |= 0x8;
            if (!(cr.flags & 0x1)) cr.mate_ref_id = -1;
            if (cr.tlen == INT32_MIN) cr.tlen = 0;
            continue;
        }
        // The distance pointed past the slice's last record: the link is dropped with a message
        // and the record is kept.
        if (cr.mate_line >= n) {
            fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", cr.mate_line, n - 1);
            if (cr.tlen == INT32_MIN) cr.tlen = 0;
            cr.mate_line = -1;
            continue;
        }
        CramRecord& m = s->crecs[size_t(cr.mate_line)];
        if (cr.tlen == INT32_MIN) {
            // The back link lets the loop, when it reaches the mate, copy this record's position
            // and flags in turn.
            if (m.mate_line == -1) m.mate_line = i;
            // The template spans from the leftmost mapped base to the rightmost; the leftmost segment (the
            // first of the pair when both start together) has the plus sign.
            int t = 0;
            if (cr.ref_id == m.ref_id && !(cr.flags & 0x4) && !(m.flags & 0x4)) {
                // Segments at 100 to 150 and 300 to 350 span 350 - 100 + 1 = 251 bases, so the
                // left one gets 251 and the right one -251. Both lengths are set here, so the mate
                // does not compute them again. The length is 0 when the segments lie on different
                // references or one is unmapped.
                const int64_t left = std::min(cr.apos, m.apos), right = std::max(cr.aend, m.aend);
                t = int(std::min<int64_t>(right - left + 1, INT32_MAX));
                const bool plus = cr.apos < m.apos || (cr.apos == m.apos && ((cr.flags & 0x40) || !(m.flags & 0x40)));
                if (!plus) t = -t;
            }
            cr.tlen = t;
            m.tlen = -t;
        }
        cr.mate_pos = m.apos;
        cr.mate_ref_id = m.ref_id;
        // This pass only adds the bits 0x1, 0x8 and 0x20, while it reads 0x4, 0x10 and 0x40 from
        // the mate. The result therefore does not depend on which of the two records comes first.
        cr.flags |= 0x1;
        if (m.flags & 0x4) {
            cr.flags |= 0x8;
            cr.tlen = 0;
        }
        if (cr.flags & 0x4) cr.tlen = 0;
        if (m.flags & 0x10) cr.flags |= 0x20;
        if (cr.tlen == INT32_MIN) cr.tlen = 0;
    }

    // Every record now stands in the slice's own arrays (its stored qualities in their block): the other blocks it
    // was decoded from are no longer needed.
    for (CramBlock* b : s->block) {
        // Ownership of the quality block moves to qual_blk, because records with qual_in_block set
        // point into it for as long as the slice lives.
        if (b == d.qualBlock) s->qual_blk = b;
        else cram_free_block(b);
    }
    s->block.clear();
    // The index holds pointers to blocks that were just freed, so it must be emptied together with
    // the block vector.
    s->block_by_id.clear();
    s->block_by_id.shrink_to_fit();
    s->block_other_ids.clear();

    // Counted in bases, two to a byte, and used as the starting size for later slices that have no
    // quality block to tell it.
    fd->size_seqs = std::max<int64_t>(fd->size_seqs, int64_t(s->seqs.size()) * 2);
    ++fd->stats.slices;
    fd->stats.reads += n;
    return 0;
}

int cram_record_to_bam(SamHeaderInfo* sh, CramFd* fd, CramSlice* s, CramRecord* cr, int index, bam1_t* b) {
    char nameBuf[300];
    const char* name;
    int nameLen;
    // Builds a BAM record from a decoded one and returns the length of its tag data, or -1 with
    // the file error flag set. The slice is not changed, so one slice can serve several readers.
    if (cr->name_len > 0) {
        name = reinterpret_cast<const char*>(s->name_blk.data) + cr->name;
        nameLen = cr->name_len;
    } else {
        // Mates must share a name, so the earlier of the two gives the number. With a record
        // counter of 1000, records 3 and 7 that are mates are both named with 1004.
        const int k = cr->mate_line >= 0 && cr->mate_line < index ? cr->mate_line : index;
        // At most 200 prefix characters, a colon and 20 characters of number fit the buffer, so
        // the returned length is the true length of the name.
        nameLen = snprintf(nameBuf, sizeof nameBuf, "%.200s:%lld", fd->prefix.c_str(),
                           static_cast<long long>(s->hdr->record_counter + k + 1));
        name = nameBuf;
    }
    const int nrg = sh ? sh->nrg() : 0;
    // Checked before the group's name is looked up. Without a header the group count is 0, so a
    // record with a group is then refused.
    if (cr->rg < -1 || cr->rg >= nrg) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    // per thread: the slice may be shared by several readers
    thread_local std::vector<uint8_t> aux;
    aux.resize(size_t(cr->aux_size));
    if (cr->aux_size) memcpy(aux.data(), s->aux_blk.data + cr->aux, size_t(cr->aux_size));
    if (cr->rg >= 0) {
        const std::string& id = sh->rg[size_t(cr->rg)].name;
        // The read group is decoded as a number of its own and not as a tag, so its RG tag is
        // rebuilt from the header's name and closed with a zero.
        aux.push_back('R');
        aux.push_back('G');
        aux.push_back('Z');
        aux.insert(aux.end(), id.begin(), id.end());
        aux.push_back(0);
    }
    const bool hasQual = true;
    // The record's quality offset counts from the block or from the slice's own array, depending
    // on this flag.
    const uint8_t* quals = cr->qual_in_block ? s->qual_blk->data : reinterpret_cast<const uint8_t*>(s->qual.data());
    try {
        // Positions go from 1-based to 0-based. The bases are passed as null and copied in below,
        // as they are already packed; an exception such as a failed allocation becomes an error
        // return.
        if (bam_build(b, name, nameLen, uint16_t(cr->flags), cr->ref_id, cr->apos - 1, cr->aend, uint8_t(cr->mqual),
                      cr->ncigar, s->cigar.data() + cr->cigar, cr->mate_ref_id, cr->mate_pos - 1, cr->tlen,
                      cr->len, nullptr, hasQual ? quals + cr->qual : nullptr, int(aux.size()), aux.data()) < 0) {
            fd->err_flags |= CRAMFD_FILE_ERROR;
            return -1;
        }
    } catch (const std::exception&) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    // The slice keeps the bases as BAM's codes already.
    if (cr->len > 0) memcpy(bam_get_seq(b), s->seqs.data() + cr->seq, (size_t(cr->len) + 1) / 2);
    // An unplaced read gets the fixed bin 4680, the value BAM's bin formula gives for position -1.
    if (cr->apos == 0 && cr->ref_id < 0) b->core.bin = 4680;
    else b->core.bin = bam_reg2bin(cr->apos - 1, cr->aend);
    // Without a CIGAR there is no aligned stretch to measure, so the end follows from the position
    // alone.
    b->end = cr->ncigar ? bam_end_pos(b) : uint32_t(cr->apos);
    return int(aux.size());
}
