/*
 * Implements the CRAM descriptor: its life cycle, options, headers, reference table and the outer
 * steps of writing. Opening for reading parses the file definition and SAM header and fills the
 * reference table, so a descriptor that is returned is ready to decode; opening for writing sets
 * defaults that options may change before the header goes out. Records then collect in a container
 * that flush or close encodes and writes. Duplicates share the index, slice store and statistics
 * of the descriptor they came from, which therefore has to be closed last. Failures are gathered
 * as bits in err_flags, from which the error text is chosen.
 */
#include "readdata/cram/CramFd.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/io/IOHandle.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeaderInfo.h"
#include "readdata/cram/cram_compress.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/fun4cram.h"
#include "readdata/cram/cram_index.h"
#include "readdata/reads/BamRecord.h"

// ---------------------------------------------------------------------------------------------------------------
// Opening and closing

bool cramfd_is_cram(const char* path) {
    // The 26 bytes are the whole CRAM file definition: 4 of magic, 2 of version, 20 of file id. A
    // shorter file is refused even if it starts with the magic.
    IOHandle* io = IOHandle::create(path, "r");
    if (!io) return false;
    char head[26];
    const int64_t got = cram_io_read(head, 1, 26, io);
    io->close();
    delete io;
    return got == 26 && memcmp(head, "CRAM", 4) == 0;
}

namespace {

void setFlagTables(CramFd* fd) {
    // Version 1 fills just the first 512 entries, so the others have to be 0 and not leftovers.
    for (int i = 0; i < 4096; ++i) fd->bam_flag_swap[i] = 0;
    if ((fd->version >> 8) == 1) {
        static const int bam[9] = {0x1, 0x2, 0x4, 0x10, 0x40, 0x80, 0x100, 0x200, 0x400};
        for (int v = 0; v < 512; ++v) {
            int f = 0;
            for (int bit = 0; bit < 9; ++bit)
                if (v & (1 << (8 - bit))) f |= bam[bit];
            fd->bam_flag_swap[v] = uint16_t(f);
        }
    } else {
        for (int i = 0; i < 4096; ++i) fd->bam_flag_swap[i] = uint16_t(i);
    }
}

std::string baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Reads the file definition and the SAM header; false with the error flags set.
bool openForReading(CramFd* fd) {
    if (cram_read_file_def(fd, &fd->file_def) < 0) return false;
    if (memcmp(fd->file_def.magic, "CRAM", 4) != 0) {
        fd->err_flags |= CRAMFD_HEADER_ERROR;
        return false;
    }
    if (fd->file_def.major_version > 3) {
        fprintf(stderr, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n",
                fd->file_def.major_version, fd->file_def.minor_version);
        fd->err_flags |= CRAMFD_HEADER_ERROR;
        return false;
    }
    // Major and minor share one integer so that versions compare as numbers: 2.1 is 513 (0x201),
    // 3.0 is 768 (0x300).
    fd->version = fd->file_def.major_version * 256 + fd->file_def.minor_version;
    SamHeaderInfo* h = cramfd_read_header(fd);
    if (!h) return false;
    fd->header = h;
    if (cram_refs_fill(fd, h) < 0) return false;
    // The stream now stands just behind the header, which is where the data containers begin. This
    // has to be recorded before anything else reads.
    fd->first_container = cram_io_tell(fd->io);
    return true;
}

}  // namespace

// A returned descriptor owns io; on null the caller still does. The error flags are lost with the
// failed descriptor, so a caller can learn no more than what errno holds. A null or empty mode
// means reading.
CramFd* cramfd_open_handle(IOHandle* io, const char* path, const char* mode) {
    if (!io) return nullptr;
    CramFd* fd = new CramFd();
    fd->io = io;
    fd->path = path ? path : "";
    fd->prefix = baseName(fd->path.c_str());
    fd->mode = mode && mode[0] ? mode[0] : 'r';
    // The first digit in the mode is the compression level: "w5" and "wb5" both give 5. Without a
    // digit the default level stays.
    for (const char* m = mode; m && *m; ++m)
        if (*m >= '0' && *m <= '9') {
            fd->level = *m - '0';
            break;
        }
    if (fd->mode == 'r') {
        if (!openForReading(fd)) {
            fd->io = nullptr;   // the caller keeps the stream it gave
            cramfd_close(fd);
            return nullptr;
        }
    } else {
        // Version 3.0 is the starting point for writing; the version option replaces it.
        fd->version = 0x300;
        memcpy(fd->file_def.magic, "CRAM", 4);
        // The first 20 bytes of the path, zero-filled, with no terminating zero when it is longer.
        memcpy(fd->file_def.file_id, fd->path.c_str(), std::min<size_t>(fd->path.size(), 20));
    }
    // Both settings follow from the version, which each branch above has fixed by now.
    fd->use_rans = fd->version >= 0x300;
    setFlagTables(fd);
    return fd;
}

CramFd* cramfd_open(const char* path, const char* mode) {
    // Any mode that does not start with 'w' opens the stream for reading.
    IOHandle* io = IOHandle::create(path, mode && mode[0] == 'w' ? "w" : "r");
    if (!io) return nullptr;
    CramFd* fd = cramfd_open_handle(io, path, mode);
    if (!fd) {
        io->close();
        delete io;
    }
    return fd;
}

// Returns 0 once the descriptor is freed. A -1 means that it still exists: after a failed stream
// close io is already null, so a second call skips flush and end marker and frees the rest.
int cramfd_close(CramFd* fd) {
    if (!fd) return 0;
    if (fd->mode == 'w' && fd->io && !fd->abandoned) {
        // Pending records have to go out before the end-of-file block, which must be the last
        // thing in the file. An abandoned output gets neither.
        if (cramfd_flush(fd) < 0) return -1;
        if (cram_write_eof_block(fd) < 0) return -1;
    }
    for (CramMetrics*& m : fd->metrics) {
        delete m;
        m = nullptr;
    }
    if (fd->io) {
        const int r = fd->io->close();
        delete fd->io;
        fd->io = nullptr;
        if (r < 0 && fd->mode == 'w') {
            fd->err_flags |= CRAMFD_FILE_ERROR;
            return -1;
        }
    }
    cram_free_container(fd->ctr);
    cram_free_container(fd->ctr_kept);
    fd->ctr = fd->ctr_kept = nullptr;
    // The cached bases go back through ref_handle, so that handle must still be alive here unless
    // the caller has detached it with cramfd_set_ref_handle.
    if (fd->ref_cache_id >= 0 && fd->ref_handle) cram_refs_release(fd, nullptr, fd->ref_cache_ptr);
    // Has to run before the delete, and for a duplicate while the root descriptor still exists,
    // since it adds to the root's counters.
    if (fd->mode == 'r') cram_dumpstat(fd);
    if (fd->own_index) cramfd_free_index(fd->index, fd->index_sz);
    // The header is reference counted: this drops the descriptor's share, and other holders keep
    // theirs.
    samheader_decr_ref(fd->header);
    delete fd;
    return 0;
}

// Reopens the file definition and header on a duplicated stream, then copies the decoding options.
// The range and the reference handle are not copied; the caller has to set them.
CramFd* cramfd_dup(CramFd* fd, const char* path) {
    IOHandle* io = fd->io ? fd->io->dup() : nullptr;
    if (!io) return nullptr;
    // Parsing starts at the file definition, so the duplicated stream must stand at byte 0
    // wherever the original was.
    if (io->seek(0, 0) < 0) {
        delete io;
        return nullptr;
    }
    CramFd* d = cramfd_open_handle(io, path, "r");
    if (!d) {
        delete io;
        return nullptr;
    }
    // Borrowed: the index has to outlive the duplicate, which won't free it.
    d->index = fd->index;
    d->index_sz = fd->index_sz;
    d->own_index = false;
    d->decode_md = fd->decode_md;
    d->verbose = fd->verbose;
    d->ignore_md5 = fd->ignore_md5;
    d->ignore_crc32 = fd->ignore_crc32;
    d->no_ref = fd->no_ref;
    d->prefix = fd->prefix;
    {
        // The shared store is created at the first duplication. The lock makes threads that
        // duplicate the same descriptor at once agree on a single store.
        std::lock_guard<std::mutex> lock(fd->share_mutex);
        if (!fd->slice_share) fd->slice_share = std::make_shared<CramSliceShare>();
        d->slice_share = fd->slice_share;
    }
    // A duplicate of a duplicate reports to the root, not to its immediate source. The source may
    // thus be closed early, but the root and its mutex must outlive all of them.
    d->stats_parent = fd->stats_parent ? fd->stats_parent : &fd->stats;
    d->stats_mutex = fd->stats_mutex ? fd->stats_mutex : &fd->own_stats_mutex;
    return d;
}

void cram_dumpstat(CramFd* fd) {
    // A duplicate adds its counts to the root and prints nothing. The root, closed last, then
    // prints one line with the totals, provided cram_dumpstat is set to a non-zero number.
    if (fd->stats_parent) {
        std::lock_guard<std::mutex> lock(*fd->stats_mutex);
        CramDecodeStats& p = *fd->stats_parent;
        p.reads += fd->stats.reads;
        p.skipped += fd->stats.skipped;
        p.dropped += fd->stats.dropped;
        p.containers += fd->stats.containers;
        p.slices += fd->stats.slices;
        p.rewound += fd->stats.rewound;
        return;
    }
    const char* v = getenv("cram_dumpstat");
    if (!v || strtol(v, nullptr, 10) == 0) return;
    const CramDecodeStats& s = fd->stats;
    fprintf(stderr, "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped %s\n",
            long(s.containers), long(s.slices), long(s.rewound), long(s.reads), long(s.skipped), long(s.dropped),
            fd->path.c_str());
}

int cramfd_error_flags(const CramFd* fd) { return fd ? fd->err_flags : 0; }

// With several bits set the first test wins, so a file error hides a missing reference. Unlike
// cramfd_error_flags this needs a non-null descriptor.
const char* cramfd_strerror(const CramFd* fd) {
    const int f = fd->err_flags;
    if ((f & CRAMFD_FILE_ERROR) && fd->err) return strerror(fd->err);
    if (f & CRAMFD_FILE_ERROR) return "corrupted or truncated file";
    if (f & CRAMFD_HEADER_ERROR) return "corrupted or invalid header";
    if (f & CRAMFD_LIB_ERROR) return "lib error";
    if (f & CRAMFD_MEMORY_ERROR) return "out of memory";
    if (f & CRAMFD_USAGE_ERROR) return "usage error";
    if (f & CRAMFD_REFERENCE_ERROR) return "missing reference";
    if (f & CRAMFD_OTHER_ERROR) return "cram error";
    if (fd->err) return strerror(fd->err);
    return fd->mode == 'r' ? "cram read error" : "cram write error";
}

// ---------------------------------------------------------------------------------------------------------------
// Options

namespace {

struct OptionName {
    const char* name;
    int code;
};
// Maps option names to codes. CRAM_OPT_SHARED_REF and CRAM_OPT_REQUIRED_FIELDS have no name here
// and are reached through cram_set_option alone.
const OptionName kOptionNames[] = {
    {"verbose", CRAM_OPT_VERBOSITY},        {"decode_md", CRAM_OPT_DECODE_MD},
    {"ignore_md5", CRAM_OPT_IGNORE_MD5},    {"reads_per_slice", CRAM_OPT_SEQS_PER_SLICE},
    {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER}, {"range", CRAM_OPT_RANGE},
    {"embed_ref", CRAM_OPT_EMBED_REF},      {"no_ref", CRAM_OPT_NO_REF},
    {"use_bzip2", CRAM_OPT_USE_BZIP2},      {"use_rans", CRAM_OPT_USE_RANS},
    {"use_lzma", CRAM_OPT_USE_LZMA},        {"multi_ref_per_slice", CRAM_OPT_MULTI_SEQ_PER_SLICE},
    {"version", CRAM_OPT_VERSION},          {"prefix", CRAM_OPT_PREFIX},
    {"ignore_crc32", CRAM_OPT_IGNORE_CRC32}, {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
};

// The code decides which type va_arg takes from the list, so callers must pass exactly that type:
// const char* for prefix and version, const int* for range, int for the plain switches. A mismatch
// is undefined behaviour that the compiler can't report.
int setOptionV(CramFd* fd, int code, va_list ap) {
    if (!fd) return -1;
    switch (code) {
        case CRAM_OPT_DECODE_MD: fd->decode_md = va_arg(ap, int); return 0;
        case CRAM_OPT_PREFIX: fd->prefix = va_arg(ap, const char*); return 0;
        case CRAM_OPT_VERBOSITY: fd->verbose = va_arg(ap, int); return 0;
        case CRAM_OPT_SEQS_PER_SLICE: fd->seqs_per_slice = va_arg(ap, int); return 0;
        case CRAM_OPT_SLICES_PER_CONTAINER: fd->slices_per_container = va_arg(ap, int); return 0;
        // Takes three ints: reference id, start and end, stored without conversion. Unlike
        // cramfd_set_range it also seeks at once, and its result is that of the seek.
        case CRAM_OPT_RANGE: {
            const int* r = va_arg(ap, const int*);
            fd->range_refid = r[0];
            fd->range_start = r[1];
            fd->range_end = r[2];
            return cram_index_seek(fd, r[0], r[1]);
        }
        case CRAM_OPT_VERSION: {
            const char* v = va_arg(ap, const char*);
            int major, minor;
            // Both numbers are required, so "3" is malformed while "3.0" is accepted. The
            // descriptor is changed after both checks have passed, so a refused version leaves it
            // as it was.
            if (sscanf(v, "%d.%d", &major, &minor) != 2) {
                fprintf(stderr, "Malformed version string %s\n", v);
                return -1;
            }
            if (!((major == 1 && minor == 0) || (major == 2 && (minor == 0 || minor == 1)) ||
                  (major == 3 && minor == 0))) {
                fprintf(stderr, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
                return -1;
            }
            fd->version = major * 256 + minor;
            // The rans default follows the version and overrides an earlier use_rans; a caller
            // that wants another value has to set it after the version.
            fd->use_rans = fd->version >= 0x300;
            return 0;
        }
        case CRAM_OPT_EMBED_REF: fd->embed_ref = va_arg(ap, int); return 0;
        case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = va_arg(ap, int); return 0;
        case CRAM_OPT_MULTI_SEQ_PER_SLICE: fd->multi_seq_per_slice = va_arg(ap, int); return 0;
        case CRAM_OPT_NO_REF: fd->no_ref = va_arg(ap, int); return 0;
        case CRAM_OPT_USE_BZIP2: fd->use_bzip2 = va_arg(ap, int); return 0;
        case CRAM_OPT_SHARED_REF: fd->shared_ref = 1; (void)va_arg(ap, void*); return 0;
        case CRAM_OPT_USE_LZMA: fd->use_lzma = va_arg(ap, int); return 0;
        case CRAM_OPT_USE_RANS: fd->use_rans = va_arg(ap, int); return 0;
        case CRAM_OPT_REQUIRED_FIELDS: fd->required_fields = va_arg(ap, int); return 0;
        case CRAM_OPT_IGNORE_CRC32: fd->ignore_crc32 = va_arg(ap, int); return 0;
        case CRAM_OPT_COMPRESSION_LEVEL: fd->level = va_arg(ap, int); return 0;
        default:
            fprintf(stderr, "Unknown CRAM option code %d\n", code);
            return -1;
    }
}

}  // namespace

int cram_set_option(CramFd* fd, int code, ...) {
    va_list ap;
    va_start(ap, code);
    const int r = setOptionV(fd, code, ap);
    va_end(ap);
    return r;
}

// An unknown name returns -1 without reading the argument. A known one follows the argument types
// of setOptionV.
int cramfd_set_option_by_name(CramFd* fd, const char* name, ...) {
    for (const OptionName& o : kOptionNames) {
        if (strcmp(o.name, name) != 0) continue;
        va_list ap;
        va_start(ap, name);
        const int r = setOptionV(fd, o.code, ap);
        va_end(ap);
        return r;
    }
    return -1;
}

// Turns a 0-based half-open range into a 1-based inclusive one: [999, 2000) becomes 1000 to 2000,
// since the exclusive end is already the last 1-based base. Values beyond int are cut to INT_MAX,
// so INT64_MAX works as an open end. It records the range without moving the stream.
int cramfd_set_range(CramFd* fd, int refid, int64_t start, int64_t end) {
    fd->range_refid = refid == -1 ? -2 : refid;
    fd->range_start = int(std::min<int64_t>(start + 1, INT_MAX));
    fd->range_end = int(std::min<int64_t>(end, INT_MAX));
    return 0;
}

// Frees a former index that the descriptor owned, unless it is the same array. From then on the
// entries belong to the caller, who must keep them alive.
void cramfd_set_index(CramFd* fd, CramIndexEntry* entries, int count) {
    if (fd->own_index && fd->index != entries) cramfd_free_index(fd->index, fd->index_sz);
    fd->index = entries;
    fd->index_sz = count;
    fd->own_index = false;
}

// The cached bases have to go back to the handle that supplied them, so the release comes before
// the handle is replaced. The id -2 marks an empty cache and prevents a second release.
void cramfd_set_ref_handle(CramFd* fd, RefHandle* ref) {
    if (fd->ref_cache_id >= 0 && fd->ref_handle) cram_refs_release(fd, nullptr, fd->ref_cache_ptr);
    fd->ref_cache_id = -2;
    fd->ref_handle = ref;
}

// Takes over the caller's reference to h; a caller that wants to keep using h must add one first.
// The reference table is rebuilt because its positions are the reference ids of this header. A
// null h leaves the table empty.
int cramfd_set_header(CramFd* fd, SamHeaderInfo* h) {
    samheader_decr_ref(fd->header);
    fd->header = h;
    fd->refs.clear();
    return h ? cram_refs_fill(fd, h) : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Headers

SamHeaderInfo* cramfd_header(CramFd* fd) { return fd->header; }

// The result is not stored in the descriptor; the caller holds the one reference and gives it up
// with cramfd_free_header.
SamHeaderInfo* cramfd_read_header(CramFd* fd) {
    std::string text;
    if (!cram_read_sam_header_text(fd, text)) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return nullptr;
    }
    SamHeaderInfo* h = samheader_parse(text.c_str(), text.size());
    if (!h) fd->err_flags |= CRAMFD_HEADER_ERROR;
    return h;
}

void cramfd_free_header(SamHeaderInfo* h) { samheader_decr_ref(h); }

// The copy is independent of h, so either can be freed first. It is built with the C allocators
// because bam_header_destroy releases its parts with free.
bam_header_t* cramfd_header_to_bam(const SamHeaderInfo* h) {
    auto* b = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
    b->l_text = uint32_t(h->text.size());
    // One byte more than l_text, for the terminating zero that the text carries but l_text does
    // not count.
    b->text = static_cast<char*>(malloc(h->text.size() + 1));
    memcpy(b->text, h->text.c_str(), h->text.size() + 1);
    b->n_targets = h->nref();
    // At least one element, because calloc of size 0 may return null, which would look like a
    // failed allocation for a header without references.
    b->target_name = static_cast<char**>(calloc(size_t(std::max(1, h->nref())), sizeof(char*)));
    b->target_len = static_cast<uint32_t*>(calloc(size_t(std::max(1, h->nref())), sizeof(uint32_t)));
    for (int i = 0; i < h->nref(); ++i) {
        b->target_name[i] = strdup(h->ref[size_t(i)].name.c_str());
        b->target_len[i] = uint32_t(h->ref[size_t(i)].len);
    }
    return b;
}

// Uses the text alone; names and lengths in the target arrays are ignored. A null text is parsed
// as an empty header.
SamHeaderInfo* cramfd_header_from_bam(const bam_header_t* h) {
    return samheader_parse(h->text ? h->text : "", h->text ? h->l_text : 0);
}

// ---------------------------------------------------------------------------------------------------------------
// The reference table

int cram_refs_fill(CramFd* fd, const SamHeaderInfo* h) {
    // The position in the table is the reference id, so the header's order must be kept. A
    // reference without a name stops the fill with -1, leaving the entries before it.
    fd->refs.clear();
    for (const SamHeaderRef& r : h->ref) {
        if (r.name.empty()) return -1;
        fd->refs.push_back({r.name, r.len});
    }
    return 0;
}

// Positions are 1-based. Without whole, the caller gets bases of its own and returns them with
// cram_refs_release. With whole, the pointer leads into a buffer cached in the descriptor: it must
// not be released by the caller and is valid until another id is fetched whole or the handle is
// changed. A bad id or a missing handle gives null without setting an error flag.
const char* cram_refs_fetch(CramFd* fd, RefHandle* ref, int id, int64_t start, int64_t end, bool whole) {
    RefHandle* h = ref ? ref : fd->ref_handle;
    if (id < 0 || id >= int(fd->refs.size()) || !h) return nullptr;
    const std::string& name = fd->refs[size_t(id)].name;
    try {
        if (!whole) return get_ref(h, name.c_str(), int(start), int(end), 0, nullptr);
        if (fd->ref_cache_id != id) {
            if (fd->ref_cache_id >= 0) free_ref(h, const_cast<char*>(fd->ref_cache_ptr));
            // Marked empty before the load, so that if get_ref fails or throws, the pointer just
            // freed can't be used or freed again.
            fd->ref_cache_id = -2;
            fd->ref_cache_len = 0;
            int loaded = 0;
            char* p = get_ref(h, name.c_str(), 1, int(end), 1, &loaded);
            if (!p) return nullptr;
            // The cached prefix is a view of the reference cache's whole-contig buffer.
            fd->ref_cache_ptr = p;
            fd->ref_cache_id = id;
            fd->ref_cache_len = loaded;
        }
        // The buffer begins at base 1, so start = 101 is found at offset 100.
        return fd->ref_cache_ptr + (start - 1);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s", e.what());
        // Exceptions stop here: callers see null plus the reference flag, and the text goes to
        // stderr.
        fd->err_flags |= CRAMFD_REFERENCE_ERROR;
        return nullptr;
    }
}

void cram_refs_release(CramFd* fd, RefHandle* ref, const char* bases) {
    RefHandle* h = ref ? ref : fd->ref_handle;
    if (h && bases) free_ref(h, const_cast<char*>(bases));
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

int cramfd_write_header(CramFd* fd, SamHeaderInfo* h) {
    if (!h) return -1;
    if (h != fd->header) {
        // cramfd_set_header takes over one reference, while the caller still frees its own; the
        // extra one keeps the header alive for both.
        samheader_incr_ref(h);
        if (cramfd_set_header(fd, h) < 0) return -1;
    }
    // The checksums have to be in the header before its text is rebuilt, or the written text would
    // lack them. They need reference bases, so this is skipped without a handle, without
    // references or with no_ref.
    if (!fd->refs.empty() && !fd->no_ref && fd->ref_handle && cram_update_sq_md5(fd, h) < 0) return -1;
    if (samheader_rebuild(h) < 0) return -1;
    const std::string text(samheader_text(h), samheader_length(h));
    if (cram_write_sam_header_text(fd, text) < 0) return -1;
    // Set after the write has succeeded, so a failed header is not taken for a written one.
    fd->header_written = true;
    return 0;
}

int cramfd_write_record(CramFd* fd, const bam1_t* b) { return cram_queue_record(fd, b); }

// Writes the pending container even if it is not full. With nothing pending, or on a descriptor
// not opened with 'w', it returns 0 without touching the stream.
int cramfd_flush(CramFd* fd) {
    if (fd->mode != 'w' || !fd->ctr || !fd->ctr->enc) return 0;
    CramContainer* c = fd->ctr;
    // Detached first, so that a container that fails is freed once below and isn't picked up again
    // by a later flush or by close.
    fd->ctr = nullptr;
    int r = cram_encode_container(fd, c);
    if (r == 0) {
        cram_keep_container_metrics(fd, c, false);
        r = cram_write_encoded(fd, c, true);
    }
    cram_free_container(c);
    if (r == 0 && fd->io->flush() < 0) r = -1;
    return r;
}

CramContainer* cramfd_current_container(CramFd* fd) { return fd->ctr && fd->ctr->enc ? fd->ctr : nullptr; }

// Drops the pointer without freeing the container. It pairs with cramfd_current_container: whoever
// took the container from there has to free it, and close then won't write it a second time.
void cramfd_clear_container(CramFd* fd) { fd->ctr = nullptr; }

int cramfd_merge_file(CramFd* out, CramFd* in, FILE* index) { return cram_merge_file(out, in, index); }
