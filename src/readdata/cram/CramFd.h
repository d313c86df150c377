// CramFd: the CRAM descriptor, one per open CRAM file, and the flat functions through which the rest of the
// system reaches the codec (the handle, the index, the writers never touch its fields).
//
// A descriptor owns its byte stream, its SAM header structure and its current and kept containers; it borrows
// the reference handle (RefHandle, CramRef.h) through which reference bases are fetched, and the loaded .crai
// entries (shared by duplicates). Results are 0 or a count on success, -1 or null on failure; the cause is in
// the error flags and error number, turned into text by cramfd_strerror. Nothing here throws.
// Threading: a descriptor is used by one thread at a time; duplicates (cramfd_dup) share only the index entries
// and, through their reference handles, the reference cache, and add their statistics into the first one's at
// close (under a lock).
#pragma once

#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readdata/cram/cram_io.h"

class IOHandle;
struct SamHeaderInfo;
struct bam1_t;
struct bam_header_t;
struct CramIndexEntry;
class CramRef;
typedef CramRef RefHandle;

// Error flag bits.
enum : int {
    CRAMFD_LIB_ERROR = 1, CRAMFD_HEADER_ERROR = 2, CRAMFD_FILE_ERROR = 4, CRAMFD_USAGE_ERROR = 8,
    CRAMFD_MEMORY_ERROR = 16, CRAMFD_REFERENCE_ERROR = 32, CRAMFD_OTHER_ERROR = 64
};

// Option codes.
enum CramOption : int {
    CRAM_OPT_DECODE_MD = 0, CRAM_OPT_PREFIX = 1, CRAM_OPT_VERBOSITY = 2, CRAM_OPT_SEQS_PER_SLICE = 3,
    CRAM_OPT_SLICES_PER_CONTAINER = 4, CRAM_OPT_RANGE = 5, CRAM_OPT_VERSION = 6, CRAM_OPT_EMBED_REF = 7,
    CRAM_OPT_IGNORE_MD5 = 8, CRAM_OPT_MULTI_SEQ_PER_SLICE = 10, CRAM_OPT_NO_REF = 11, CRAM_OPT_USE_BZIP2 = 12,
    CRAM_OPT_SHARED_REF = 13, CRAM_OPT_USE_LZMA = 16, CRAM_OPT_USE_RANS = 17, CRAM_OPT_REQUIRED_FIELDS = 18,
    CRAM_OPT_IGNORE_CRC32 = 101, CRAM_OPT_COMPRESSION_LEVEL = 102
};

// Decoding statistics of a reading descriptor.
struct CramDecodeStats {
    int64_t reads = 0, skipped = 0, dropped = 0, containers = 0, slices = 0, rewound = 0;
};

// One entry of the reference table: an @SQ line's name and length.
struct CramRefEntry {
    std::string name;
    int64_t length = 0;
};

// A container already seen while reading: where it is and what it covers (skips containers outside a range).
struct CramExtent {
    int32_t ref_id = 0, start = 0, end = 0;
};

// Decoded slices of one file, shared by a reading descriptor and its duplicates (one per walker): a slice
// that one of them holds is taken by another that needs it instead of being decoded again, and one being
// decoded is waited for. Entries do not keep slices alive: a slice lives while some descriptor holds it.
struct CramSliceShare {
    struct Key {
        int64_t offset;
        int slice;
        int options;
        bool operator<(const Key& o) const {
            return offset != o.offset ? offset < o.offset : slice != o.slice ? slice < o.slice : options < o.options;
        }
    };
    std::mutex lock;
    std::condition_variable done;
    std::map<Key, std::weak_ptr<CramSlice>> slices;
    std::map<Key, std::thread::id> loading;   // keys being decoded, by the thread that decodes each
};

struct CramFd {
    // stream
    IOHandle* io = nullptr;
    char mode = 'r';
    int version = 0;
    CramFileDef file_def = {};
    SamHeaderInfo* header = nullptr;
    std::string prefix;
    std::string path;

    // errors
    int err = 0;
    int err_flags = 0;

    // containers
    CramContainer* ctr = nullptr;
    CramContainer* ctr_kept = nullptr;
    int64_t record_counter = 0;

    // reference
    RefHandle* ref_handle = nullptr;
    std::vector<CramRefEntry> refs;
    const char* ref_cache_ptr = nullptr;   // the whole-prefix fetch (a view of the reference cache)
    int ref_cache_id = -2;
    int64_t ref_cache_len = 0;

    // options
    int level = 5;
    int decode_md = 1, verbose = 0, seqs_per_slice = 10000, slices_per_container = 1, embed_ref = 0, no_ref = 0;
    int ignore_md5 = 0, use_bzip2 = 0, use_rans = 0, use_lzma = 0, shared_ref = 0, required_fields = 0x7fffffff;
    int multi_seq_per_slice = -1, ignore_crc32 = 0;

    // reading
    int range_refid = -2, range_start = 0, range_end = 0;
    CramIndexEntry* index = nullptr;  // loaded .crai slots (not owned when index_owner is another descriptor)
    int index_sz = 0;
    bool own_index = false;
    int64_t first_container = 0;      // bytes before the first container
    bool eof = false;                 // containers exhausted
    bool last_was_eof = false;
    std::map<int64_t, CramExtent> extents;
    CramDecodeStats stats;
    CramDecodeStats* stats_parent = nullptr;
    std::mutex* stats_mutex = nullptr;   // the parent's, when duplicated
    std::mutex own_stats_mutex;
    std::shared_ptr<CramSliceShare> slice_share;   // null: every slice is decoded by this descriptor
    std::mutex share_mutex;   // held while a duplication makes or takes slice_share (walkers duplicate at once)
    // running size totals that pre-size the slice buffers
    int64_t size_names = 0, size_seqs = 0, size_cigar = 0, size_aux = 0, size_slices = 0;

    // writing: the compression metrics learnt so far (per content id) and the records of the latest slice
    struct CramMetrics* metrics[47] = {};
    int last_slice = 0;
    bool header_written = false;
    bool abandoned = false;   // closing writes nothing more (an output being discarded)

    // tables
    uint16_t bam_flag_swap[4096] = {};
};

bool cramfd_is_cram(const char* path);
CramFd* cramfd_open(const char* path, const char* mode);
CramFd* cramfd_open_handle(IOHandle* io, const char* path, const char* mode);
int cramfd_close(CramFd* fd);
CramFd* cramfd_dup(CramFd* fd, const char* path);
int cramfd_error_flags(const CramFd* fd);
const char* cramfd_strerror(const CramFd* fd);
int cram_set_option(CramFd* fd, int code, ...);
int cramfd_set_option_by_name(CramFd* fd, const char* name, ...);
int cramfd_set_range(CramFd* fd, int refid, int64_t start, int64_t end);
void cramfd_set_index(CramFd* fd, CramIndexEntry* entries, int count);
void cramfd_set_ref_handle(CramFd* fd, RefHandle* ref);
int cramfd_set_header(CramFd* fd, SamHeaderInfo* h);

SamHeaderInfo* cramfd_header(CramFd* fd);
SamHeaderInfo* cramfd_read_header(CramFd* fd);
void cramfd_free_header(SamHeaderInfo* h);
bam_header_t* cramfd_header_to_bam(const SamHeaderInfo* h);
SamHeaderInfo* cramfd_header_from_bam(const bam_header_t* h);

int cramfd_read_record(CramFd* fd, bam1_t*& b);

// Writing: the header (file definition first, @SQ M5 digests filled in from the reference), records (queued into
// containers that are encoded and written when complete), and the pending container (encoded and written).
int cramfd_write_header(CramFd* fd, SamHeaderInfo* h);
int cramfd_write_record(CramFd* fd, const bam1_t* b);
int cramfd_flush(CramFd* fd);
// The container being filled (null when none) and its detachment (the caller then owns it).
CramContainer* cramfd_current_container(CramFd* fd);
void cramfd_clear_container(CramFd* fd);
// Appends the containers of in (after its header) to out with record counters continued; with index, the .crai
// lines of the appended slices are written there. 0 or -1.
int cramfd_merge_file(CramFd* out, CramFd* in, FILE* index);
// The next record of the decode range (every record without one) and where it lies; null at the end of the
// data or the range, or on an error (the error flags tell which).
struct CramRecord;
struct CramSlice;
CramRecord* cram_next_record(CramFd* fd, CramSlice** slice, int* index);
int cram_next_bam_record(CramFd* fd, bam1_t* b);
int cramfd_scan_to_unmapped(CramFd* fd);
int64_t cramfd_tell_raw(CramFd* fd);
int64_t cramfd_tell_voffset(CramFd* fd);
int cramfd_seek_voffset(CramFd* fd, int64_t voffset);
int cramfd_seek_slice(CramFd* fd, int64_t container_offset, int slice, int flags);
int cramfd_reposition(CramFd* fd, int refid, int64_t pos);

int cramfd_load_index(CramIndexEntry** entries, int* count, const char* path);
int cramfd_build_index(CramFd* fd, const char* path);
void cramfd_free_index(CramIndexEntry* entries, int count);
int cramfd_index_compare(const CramIndexEntry* a, const CramIndexEntry* b, int nref, FILE* out);

// The reference table.
const char* cram_refs_fetch(CramFd* fd, RefHandle* ref, int id, int64_t start, int64_t end, bool whole);
void cram_refs_release(CramFd* fd, RefHandle* ref, const char* bases);
int cram_refs_fill(CramFd* fd, const SamHeaderInfo* h);

// Statistics: adds into the parent or prints "cram_dumpstat" lines (CramSeek.cpp).
void cram_dumpstat(CramFd* fd);
