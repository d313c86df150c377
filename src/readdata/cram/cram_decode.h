// Decoding of CRAM containers: the compression header (preservation map, data-series and tag codecs), slice
// headers, and slices into records (bases, qualities, CIGAR, regenerated MD/NM, mates), and records into BAM.
//
// The records are plain structs owned by their container (compression header) or slice. Decoding failures
// return null or -1 and set the descriptor's error flags; every read is bounded by its block (a damaged file
// fails its slice as "corrupted or truncated file", it never reads outside its data).
// Threading: one descriptor, its containers and slices are used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"

struct CramFd;
struct CramContainer;
struct SamHeaderInfo;
struct bam1_t;

// Data-series ids: they number the codec slots of a compression header.
enum CramDataSeries : int {
    DS_RN = 11, DS_QS = 12, DS_IN = 13, DS_SC = 14, DS_BF = 15, DS_CF = 16, DS_AP = 17, DS_RG = 18, DS_MQ = 19,
    DS_NS = 20, DS_MF = 21, DS_TS = 22, DS_NP = 23, DS_NF = 24, DS_RL = 25, DS_FN = 26, DS_FC = 27, DS_FP = 28,
    DS_DL = 29, DS_BA = 30, DS_BS = 31, DS_TL = 32, DS_RI = 33, DS_RS = 34, DS_PD = 35, DS_HC = 36, DS_BB = 37,
    DS_QQ = 38, DS_TN = 39, DS_TC = 44, DS_TM = 45, DS_TV = 46, DS_END = 47
};

// The data series key of an id ("RN"...), or null for ids without one; and the id of a key, or -1.
const char* cram_data_series_key(int id);
int cram_data_series_id(const char key[2]);
// The value kind a data series is decoded as (0 for series without codec).
int cram_data_series_kind(int id);

// CRAM flags of a record.
enum : int { CRAM_FLAG_PRESERVE_QUAL_SCORES = 1, CRAM_FLAG_DETACHED = 2, CRAM_FLAG_MATE_DOWNSTREAM = 4,
             CRAM_FLAG_NO_SEQ = 8 };

struct CramMapEntry {
    int32_t key = 0;
    int32_t codec = 0;
    int32_t offset = 0;
    int32_t size = 0;
    CramCodec* codec_ptr = nullptr;   // tags only (owned)
};

struct CramCompressionHeader {
    // CRAM 1.x container fields
    int32_t ref_seq_id = 0, ref_seq_start = 0, ref_seq_span = 0, num_records = 0, num_landmarks = 0;
    std::vector<int32_t> landmark;

    int mapped_qs_included = 0, unmapped_qs_included = 0, unmapped_placed = 0;
    int read_names_included = 0;
    int AP_delta = 1;
    char substitution_matrix[5][4];

    // The tag dictionary: its bytes and the offset of each list.
    std::vector<uint8_t> TD_buf;
    std::vector<int32_t> TD_list;
    std::map<std::string, int64_t> preservation_map;
    std::vector<CramMapEntry> rec_encoding_map;
    std::vector<CramMapEntry> tag_encoding_map;
    CramCodec* codecs[DS_END] = {};
    // Per tag list, the codec of each of its tags (null when the compression header has none).
    std::vector<std::vector<CramCodec*>> TL_codecs;
    // The integer series read in batches have blocks of their own (else values are read one at a time).
    bool batchable = false;

    ~CramCompressionHeader();
};

CramCompressionHeader* cram_decode_compression_header(CramFd* fd, CramBlock* b);
void cram_free_compression_header(CramCompressionHeader* h);
// True when none of the batched integer series (BF, CF, RL, AP, RG, RI) with an EXTERNAL codec shares its
// content id with another series or tag.
bool cram_batch_series_unshared(const CramCompressionHeader* h);
int cram_decode_tag_dictionary(const uint8_t* p, size_t avail, CramCompressionHeader* h);

struct CramSliceHeader {
    int content_type = 0;
    int32_t ref_seq_id = 0, ref_seq_start = 0, ref_seq_span = 0, num_records = 0;
    int64_t record_counter = 0;
    int32_t num_blocks = 0, num_content_ids = 0;
    std::vector<int32_t> block_content_ids;
    int32_t ref_base_id = -1;
    uint8_t md5[16] = {};
};

CramSliceHeader* cram_decode_slice_header(CramFd* fd, CramBlock* b);

struct CramRecord {
    int32_t ref_id = -1;
    int32_t flags = 0;
    int32_t cram_flags = 0;
    int32_t len = 0;
    int32_t apos = 0;
    int32_t rg = -1;
    int32_t name = 0, name_len = 0;
    int32_t mate_line = -1;
    int32_t mate_ref_id = -1, mate_pos = 0;
    int32_t tlen = 0;
    int32_t ntags = 0;
    int32_t aux = 0, aux_size = 0;
    // Stored MD and NM tags in the record's aux bytes ([start, end) in the slice's aux block, 0 0: none): they
    // give way to the regenerated ones, and stay where none are regenerated (no reference, no sequence).
    int32_t storedMd[2] = {0, 0}, storedNm[2] = {0, 0};
    int32_t TL = 0;
    int32_t seq = 0, qual = 0;
    int32_t cigar = 0, ncigar = 0;
    int32_t aend = 0;
    int32_t mqual = 0;
    int32_t feature = 0, nfeature = 0;
    int32_t mate_flags = 0;
    bool qual_in_block = false;   // qual is an offset into the slice's quality block, not into qual
};

struct CramSlice {
    CramSliceHeader* hdr = nullptr;
    CramBlock* hdr_block = nullptr;
    std::vector<CramBlock*> block;          // the slice's blocks in file order; block[0] is the core block
    std::vector<CramBlock*> block_by_id;    // external blocks of ids 0..1023 (1024 entries), or empty
    // External blocks of the other ids, when other_ids_indexed (slices read from a file); otherwise lookups of
    // those ids scan the blocks.
    std::vector<std::pair<int32_t, CramBlock*>> block_other_ids;
    bool other_ids_indexed = false;
    int64_t last_apos = 0;
    int64_t max_apos = 0;

    std::vector<CramRecord> crecs;
    // For a slice of one reference: entry i is the largest end (or start) of records 0..i, so a range scan
    // that starts over finds the first record it would not skip by a search. Built at the first rescan;
    // scan_ends_none when the slice holds records of other references.
    std::vector<int32_t> scan_ends;
    // Entry i is the end (or start) of record i alone: a scan passes the records that end before its range in
    // one tight loop over these, rather than record by record.
    std::vector<int32_t> scan_rec_ends;
    bool scan_ends_none = false;
    std::vector<uint32_t> cigar;
    size_t ncigar = 0;
    CramBlock name_blk, aux_blk;
    // Bases as BAM's 4-bit codes (two a byte, each record from a byte of its own), and the qualities that are
    // not stored in qual_blk.
    std::string seqs, qual;
    // The external block of stored qualities, kept (owned) once the slice is decoded: records whose
    // qualities are stored point into it rather than into a copy.
    CramBlock* qual_blk = nullptr;

    // reference window: bases of positions ref_start..ref_end (1-based, inclusive)
    const char* ref = nullptr;
    int64_t ref_start = 0, ref_end = 0;
    int ref_id = -1;
    bool ref_free = false;                  // fetched here, released at the end of the slice

};

CramSlice* cram_read_slice(CramFd* fd);
void cram_free_slice(CramSlice* s);
int cram_select_data_series(CramFd* fd, CramCompressionHeader* h, CramSlice* s);
int cram_decode_slice(CramFd* fd, CramContainer* c, CramSlice* s, SamHeaderInfo* sh);
// One record of a decoded slice as BAM (index: the record's place in the slice). 0+ or -1.
int cram_record_to_bam(SamHeaderInfo* sh, CramFd* fd, CramSlice* s, CramRecord* cr, int index, bam1_t* b);
