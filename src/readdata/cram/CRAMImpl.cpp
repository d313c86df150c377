/*
 * Adapts one CRAM descriptor to the BAMHandle interface and supplies the index, option and
 * registration code around it. An opener creates a handle, opens it, attaches the reference, reads
 * the header and then, if asked, installs an index; from there seeks position the descriptor and
 * bam_read1 pulls records from it. Descriptor failures are copied into errCode and errText or
 * thrown, depending on the call. The index object is queried for chunks whose offsets seek
 * understands, and its .crai entries are also lent to the descriptor. Reference handles, header
 * and index each have an ownership bit or rule that decides what close may free.
 */
#include "readdata/cram/CRAMImpl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/HelpTopics.h"
#include "base/Logger.h"
#include "base/StringUtil.h"
#include "base/io/IOHandle.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/CramIndexHelper.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/cram/SamHeaderInfo.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/genome/FAHandle.h"

namespace {

Logger logger("CRAMImpl");

// Keys setOptions accepts when writing, in the order it applies them. Each name must also exist in
// the descriptor's own option table, except compressor, which setOptions splits into the
// use_bzip2, use_lzma and use_rans switches.
const char* const kWriteOptions[] = {"verbose",   "prefix",  "reads_per_slice",     "slices_per_container",
                                     "bases_per_container", "embed_ref", "no_ref", "compressor", "version",
                                     "multi_ref_per_slice", "compression_level"};
const char* const kReadOptions[] = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};

}  // namespace

// Goes to stderr and serves two callers: the help topics, and setOptions just before it throws for
// an unknown key.
void printCramOptionsHelp(bool write) {
    fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    if (write) {
        fprintf(stderr, "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n");
        fprintf(stderr, "  version:     2.1, 3.0 (default: 3.0)\n");
    } else {
        fprintf(stderr, "  decode_md:   1/0 (default: 1)\n");
    }
}

void printCramReadOptions(int, char**) { printCramOptionsHelp(false); }
void printCramWriteOptions(int, char**) { printCramOptionsHelp(true); }

namespace {
// Constructing these objects during static initialisation is what adds the topics to the help
// registry; no later call is needed.
const Registration<HelpTopicRegistry> kReadTopic("cram_read_options", printCramReadOptions);
const Registration<HelpTopicRegistry> kWriteTopic("cram_write_options", printCramWriteOptions);
}  // namespace

// ---------------------------------------------------------------------------------------------------------------

CRAMImpl::CRAMImpl(const char* path) : BAMHandle(path, "CRAM") {}

// The handle keeps io until open succeeds, when the descriptor takes it over.
CRAMImpl::CRAMImpl(IOHandle* io, const char* path) : BAMHandle(io, path, "CRAM") {}

// Destructor and explicit close share one path, so close has to tolerate a handle that was never
// opened or is already closed.
CRAMImpl::~CRAMImpl() {
    close();
}

int CRAMImpl::open(const char* mode) {
    if (io) {
        // The stream changes owner on success alone: cramfd_open_handle leaves it with the caller
        // when it returns null, so io is cleared after the check and not before.
        fd_ = cramfd_open_handle(io, path.c_str(), mode);
        if (fd_) io = nullptr;
    } else {
        // Cleared so that the message below reports a system error of this open and not an older
        // one. A file that opens but fails to parse can leave errno at 0, which selects the
        // "corrupted or truncated" text.
        errno = 0;
        fd_ = cramfd_open(path.c_str(), mode);
    }
    // A mode that is null or starts with 'r' means reading; setOptions later picks its option
    // table from this bit.
    writeMode_ = mode && mode[0] != 'r' ? 1 : 0;
    if (!fd_)
        throw RuntimeError(formatError("Failed to open cram file %s: %s\n", path.c_str(),
                                       errno ? strerror(errno) : "corrupted or truncated file"));
    // Set for reading and writing alike right after the open, so a slices_per_container passed to
    // setOptions afterwards replaces this 1.
    if (cramfd_set_option_by_name(fd_, "slices_per_container", 1) < 0)
        throw RuntimeError(formatError("Failed to set cram option %s = %d\n", "slices_per_container", 1));
    if (!writeMode_) warnWithoutEofContainer();
    return 0;
}

void CRAMImpl::warnWithoutEofContainer() {
    // A file cut at a container boundary reads without a fault, and under an index rebuilt for it no read comes
    // near its end: the missing end-of-file container is the only sign. Local files of version 2 or 3 are looked
    // at (version 1 has none), through a handle of their own.
    const int major = fd_->version >> 8;
    // The high byte of version is the major number, for example 0x201 >> 8 = 2. A path with "://"
    // is taken as remote and skipped.
    if ((major != 2 && major != 3) || path.find("://") != std::string::npos) return;
    const uint8_t* eof = major == 3 ? kCramEof3 : kCramEof2;
    const int64_t n = major == 3 ? int64_t(sizeof kCramEof3) : int64_t(sizeof kCramEof2);
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    // A result of 0 alone gives the warning; if the file can't be reopened or the check returns
    // something else, the open goes on in silence.
    if (in && streamEndsWith(*in, eof, n) == 0)
        fprintf(stderr, "Warning: the CRAM end-of-file container of %s is missing: the file may be truncated\n",
                path.c_str());
}

int CRAMImpl::close() {
    if (fd_) {
        // The cached prefix goes back to the cache while the reference handle still lives.
        cramfd_set_ref_handle(fd_, refHandle_);
        cramfd_set_ref_handle(fd_, nullptr);
    }
    // Clones made by dup own their reference handle. The first handle got its from getRefHandle
    // and just forgets the pointer.
    if (clone_ && refHandle_) destroy_ref(refHandle_);
    refHandle_ = nullptr;
    if (fd_) {
        // On failure fd_ stays set, and the header is not released by this call.
        if (cramfd_close(fd_) < 0) return writeError();
        fd_ = nullptr;
    }
    // A header installed by setHeader belongs to the caller, so it is destroyed here only if
    // readHeader made it.
    if (ownsHeader_ && header) bam_header_destroy(header);
    if (ownsHeader_) header = nullptr;
    ownsHeader_ = 0;
    return 0;
}

// Turns errno into the handle's error state, with 32 and a fixed text when errno is 0.
// writeHeader, write and flush clear errno before their descriptor call, so a stale value is not
// reported as theirs.
int CRAMImpl::writeError() {
    errCode = errno ? errno : 32;
    errText = errno ? strerror(errno) : "cram write error";
    return -1;
}

// Needs an open descriptor to have an effect beyond storing ref: with no descriptor, or with a
// null reference, the descriptor's present reference handle is left as it is.
void CRAMImpl::setReference(FAHandle* r) {
    ref = r;
    if (!r || !fd_) return;
    refHandle_ = getRefHandle(r);
    cramfd_set_ref_handle(fd_, refHandle_);
}

// Works in two passes: first every key is checked, so an unknown one throws before any option has
// been applied, then the known ones are applied. An invalid value found in the second pass throws
// with the earlier options already in force. The handle must be open, since both the table and the
// target depend on it.
bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
    const bool write = writeMode_ != 0;
    const char* prefix = write ? "cram_write_options" : "cram_read_options";
    std::vector<const char*> table;
    if (write) table.assign(std::begin(kWriteOptions), std::end(kWriteOptions));
    else table.assign(std::begin(kReadOptions), std::end(kReadOptions));
    std::string unknown;
    for (const auto& [key, value] : options) {
        // These two keys are accepted in both modes but have no effect here.
        bool ok = key == "bam_compression" || key == "async_pool_mem";
        for (const char* n : table) ok = ok || key == n;
        if (ok) continue;
        if (!unknown.empty()) unknown += ", ";
        unknown += key;
    }
    if (!unknown.empty()) {
        printCramOptionsHelp(write);
        throw InvalidArgument(formatError("%s: Unknown option keys: %s\n", prefix, unknown.c_str()));
    }
    // The order is that of the table, not of the map. version comes after compressor and resets
    // use_rans, so compressor=rans with version=2.1 ends with rans off, because 0x201 is below
    // 0x300.
    for (const char* name : table) {
        auto it = options.find(name);
        if (it == options.end()) continue;
        const std::string& value = it->second;
        if (strcmp(name, "compressor") == 0) {
            std::vector<std::string> pieces;
            // Several compressors can be joined by "+": "bzip2+lzma" switches on both. gzip needs
            // no switch and an unknown piece throws.
            splitString(value.c_str(), "+", pieces);
            for (const std::string& p : pieces) {
                int r = 0;
                if (p == "gzip") r = 0;
                else if (p == "bzip2") r = cramfd_set_option_by_name(fd_, "use_bzip2", 1);
                else if (p == "lzma") r = cramfd_set_option_by_name(fd_, "use_lzma", 1);
                else if (p == "rans") r = cramfd_set_option_by_name(fd_, "use_rans", 1);
                else r = -1;
                if (r < 0)
                    throw InvalidArgument(formatError("%s: Invalid %s value %s\n", prefix, "compressor", p.c_str()));
            }
            continue;
        }
        int r;
        // Both counts must be at least 1. strtol gives 0 for text without a leading number, so
        // "abc" is refused like "0", while an empty value counts as 1.
        if (write && (strcmp(name, "reads_per_slice") == 0 || strcmp(name, "slices_per_container") == 0) &&
            strtol(value.empty() ? "1" : value.c_str(), nullptr, 10) < 1)
            throw InvalidArgument(formatError("%s: Invalid %s value %s\n", prefix, name, value.c_str()));
        // Major version 1 is refused for writing at this level, although the descriptor's own
        // option parser accepts 1.0.
        if (write && strcmp(name, "version") == 0 && strncmp(value.c_str(), "1.", 2) == 0)
            throw InvalidArgument(formatError("%s: Invalid %s value %s\n", prefix, name, value.c_str()));
        // The option call is variadic and reads its argument by option code: version and prefix
        // are read as const char*, the rest of this table as int. A new string option has to be
        // added to this condition, or the wrong type is read, which is undefined behaviour.
        if (strcmp(name, "version") == 0 || strcmp(name, "prefix") == 0) {
            r = cramfd_set_option_by_name(fd_, name, value.c_str());
        } else {
            // An empty value means "on". Non-numeric text becomes 0, so decode_md=no switches it
            // off.
            const std::string text = value.empty() ? "1" : value;
            r = cramfd_set_option_by_name(fd_, name, int(strtol(text.c_str(), nullptr, 10)));
        }
        if (r < 0)
            throw InvalidArgument(
                formatError("%s: Invalid %s value %s\n", prefix, name, value.empty() ? "1" : value.c_str()));
    }
    return true;
}

// Gives an independent read position on the same file. The index stays with the first handle and
// the counters point to the root handle's, even for a dup of a dup, so the root has to outlive its
// clones. A handle without a descriptor can't be cloned and throws.
BAMHandle* CRAMImpl::dup() {
    std::unique_ptr<CRAMImpl> h(new CRAMImpl(path.c_str()));
    h->fd_ = fd_ ? cramfd_dup(fd_, path.c_str()) : nullptr;
    if (!h->fd_)
        throw RuntimeError(formatError("Failed to clone cram file %s: %s\n", path.c_str(),
                                       fd_ ? cramfd_strerror(fd_) : "not open"));
    h->writeMode_ = writeMode_;
    h->clone_ = 1;
    h->index = index;
    h->ownsIndex = false;
    h->parentCounters = parentCounters ? parentCounters : &counters;
    if (refHandle_) {
        // cramfd_dup copies no reference handle, so the clone gets its own here; clone_ makes
        // close destroy it.
        h->refHandle_ = refHandle_->clone();
        cramfd_set_ref_handle(h->fd_, h->refHandle_);
    }
    return h.release();
}

// Replaces header with a freshly converted one owned by this handle. A descriptor opened for
// reading has already parsed its header, so normally nothing is read from the stream.
int CRAMImpl::readHeader() {
    if (!fd_) return setError(EBADF, "file not open");
    SamHeaderInfo* sh = cramfd_header(fd_);
    bool own = false;
    if (!sh) {
        sh = cramfd_read_header(fd_);
        // A header read here is not kept by the descriptor, so it has to be freed after the
        // conversion; the one from cramfd_header still belongs to the descriptor.
        own = true;
        if (!sh) {
            errCode = cramfd_error_flags(fd_);
            errText = cramfd_strerror(fd_);
            return -1;
        }
    }
    bam_header_t* h = cramfd_header_to_bam(sh);
    if (own) cramfd_free_header(sh);
    // The old header goes after the new one exists, and pointers taken from it are invalid from
    // here on.
    if (ownsHeader_ && header) bam_header_destroy(header);
    header = h;
    ownsHeader_ = 1;
    return 0;
}

int CRAMImpl::writeHeader() {
    if (!fd_) return setError(EBADF, "file not open");
    if (!header) return setError(EINVAL, "no header");
    // The descriptor's form is built from the header's text. cramfd_write_header takes a reference
    // of its own, so ours is dropped below whether or not the write worked.
    SamHeaderInfo* sh = cramfd_header_from_bam(header);
    if (!sh) return setError(EINVAL, "malformed header");
    errno = 0;
    const int r = cramfd_write_header(fd_, sh);
    cramfd_free_header(sh);
    return r < 0 ? writeError() : 0;
}

int CRAMImpl::rewind() {
    // The current header and its ownership bit are set aside, because readHeader would destroy an
    // owned one. Callers may hold pointers into it, so the same object is put back on success and
    // on failure.
    bam_header_t* kept = header;
    const unsigned owned = ownsHeader_;
    header = nullptr;
    ownsHeader_ = 0;
    const int r = readHeader();
    if (r == 0) bam_header_destroy(header);
    header = kept;
    ownsHeader_ = owned;
    return r;
}

// Asks the index for reference -1 and goes to the first chunk, then lets the descriptor scan on to
// the first unmapped read. Returns 0 when positioned or when there is nothing to read, negative on
// error.
int CRAMImpl::seekUnmapped() {
    if (!index) return setError(EINVAL, "no index");
    std::vector<BamChunk> chunks;
    const int r = index->query(-1, -1, -1, chunks);
    if (chunks.empty()) {
        // With no chunk there is nowhere to seek; the flag makes bam_read1 report the end until
        // the next seek clears it.
        atEnd_ = 1;
        return r <= 0 ? r : 0;
    }
    ++counters.seeks;
    ++counters.fseeks;
    if (seek(int64_t(chunks[0].first)) < 0)
        throw RuntimeError(formatError("Failed to read %s: %s\n", path.c_str(), "corrupted or truncated"));
    if (cramfd_scan_to_unmapped(fd_) < 0) {
        errCode = cramfd_error_flags(fd_);
        errText = cramfd_strerror(fd_);
        return -1;
    }
    return r <= 0 ? r : 0;
}

// Returns 1 for a record, 0 at the end and a negative value on error. A null b is allocated here
// and stays with the caller, even when no record follows.
int CRAMImpl::bam_read1(bam1_t*& b) {
    if (atEnd_) return 0;
    if (!fd_) return setError(EBADF, "file not open");
    if (!b) b = bam_init();
    const int r = cramfd_read_record(fd_, b);
    if (r < 0) {
        const int flags = cramfd_error_flags(fd_);
        // The descriptor returns a negative value both at the end and on failure; the error flags
        // tell them apart.
        if (!flags) return 0;
        errCode = flags;
        errText = cramfd_strerror(fd_);
        return r;
    }
    // The aux length is what remains of the data after the cigar (4 bytes an operation), name,
    // padding, qualities (1 byte a base) and packed bases (2 to a byte, rounded up). With data_len
    // 300, one operation, a 12-byte name, no padding and 101 bases: 300 - 4 - 12 - 0 - 101 - 51 =
    // 132.
    b->l_aux = b->data_len - 4 * b->core.n_cigar - b->core.l_qname - b->l_extranul - b->core.l_qseq -
               (b->core.l_qseq + 1) / 2;
    return 1;
}

int CRAMImpl::write(const bam1_t* b) {
    // l_qname counts the terminating zero, so 1 is an empty name.
    if (b->core.l_qname < 2) return setError(64, "output empty query name");
    if (!fd_) return setError(EBADF, "file not open");
    errno = 0;
    if (cramfd_write_record(fd_, b) < 0) {
        // A system error takes priority; the descriptor's flags are used when errno stayed 0, for
        // instance for a record that could not be encoded.
        if (!errno && cramfd_error_flags(fd_)) {
            errCode = cramfd_error_flags(fd_);
            errText = cramfd_strerror(fd_);
            return -1;
        }
        return writeError();
    }
    return 0;
}

int64_t CRAMImpl::tell() { return fd_ ? cramfd_tell_voffset(fd_) : -1; }

int CRAMImpl::seek(int64_t offset) {
    // Cleared before anything can fail, so a seek undoes the end state left by seekUnmapped.
    atEnd_ = 0;
    if (!fd_) return setError(EBADF, "file not open");
    if (cramfd_seek_voffset(fd_, offset) < 0) {
        errCode = cramfd_error_flags(fd_) ? cramfd_error_flags(fd_) : EIO;
        errText = cramfd_strerror(fd_);
        return -1;
    }
    return 0;
}

int CRAMImpl::flush() {
    if (!fd_ || !writeMode_) return 0;
    errno = 0;
    return cramfd_flush(fd_) < 0 ? writeError() : 0;
}

// The lines are computed from the raw output position at the moment of the call, so it has to come
// before the container is written.
void CRAMImpl::collectIndexEntries(CramContainer* c, std::deque<IndexEntry>& out) {
    std::vector<CramIndexLine> lines;
    cram_container_index_lines(c, cramfd_tell_raw(fd_), lines);
    for (const CramIndexLine& l : lines)
        out.push_back({l.refid, l.start, l.span, l.containerOffset, l.sliceOffset, l.sliceSize});
}

// Copies an encoded container into this output and moves its index entries along. cursor carries
// on from call to call, so containers have to come in the order of their entries. An entry at
// containerOffset 1000 whose container lands at 5000 gets containerOffset 5000, while refid, start
// and span stay.
int CRAMImpl::writeContainerAt(CramContainer* c, int64_t offset, IOHandle* src, std::deque<IndexEntry>& entries,
                               size_t& cursor) {
    // Taken before the copy, which moves the position; the new index lines are based on it.
    const int64_t pos = cramfd_tell_raw(fd_);
    if (cram_renumber_container(fd_, c) < 0) return -1;
    if (offset >= 0 && src->seek(offset, 0) < 0) return -1;
    if (cram_write_container_copy(fd_, c, src) < 0) return -1;
    std::vector<CramIndexLine> lines;
    cram_container_index_lines(c, pos, lines);
    // the chunk's lines of this container, in the same order as the container gives them
    size_t k = 0;
    // With a known offset the loop stops at the first entry of another container. With -1 there is
    // no offset to compare, and the number of lines of this container is the limit.
    while (cursor < entries.size() && k < lines.size() &&
           (offset < 0 || entries[cursor].containerOffset == offset)) {
        IndexEntry& e = entries[cursor];
        e.containerOffset = pos;
        e.sliceOffset = lines[k].sliceOffset;
        e.sliceSize = lines[k].sliceSize;
        ++cursor;
        ++k;
    }
    return 0;
}

void CRAMImpl::setIndex(BamIndexBase* idx) {
    BAMHandle::setIndex(idx);
    // The descriptor borrows the entries and does not free them, so the index must live as long as
    // the descriptor uses it. An index loaded from a .bai has no entries and passes a count of 0.
    if (auto* ci = dynamic_cast<CramIndex*>(idx); ci && fd_) cramfd_set_index(fd_, ci->entries(), ci->entryCount());
}

// The caller keeps ownership of h. Passing the handle's own header again keeps it and its
// ownership bit, instead of freeing what is being installed.
void CRAMImpl::setHeader(bam_header_t* h) {
    if (ownsHeader_ && header && header != h) {
        bam_header_destroy(header);
        ownsHeader_ = 0;
    }
    header = h;
    if (h && fd_) {
        // The descriptor gets a separately parsed copy and takes over its reference, so it must
        // not be freed here. If the text can't be parsed, the descriptor keeps its former header.
        SamHeaderInfo* sh = cramfd_header_from_bam(h);
        if (sh) cramfd_set_header(fd_, sh);
    }
}

int CRAMImpl::buildIndex() {
    if (cramfd_build_index(fd_, path.c_str()) < 0 && cramfd_error_flags(fd_))
        throw RuntimeError(formatError("Failed to build index for cram %s: %s\n", path.c_str(), cramfd_strerror(fd_)));
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Region fetch

int CRAMImpl::FetchState::fetch(int tid, int64_t start, int64_t end, int64_t taken) {
    auto* h = static_cast<CRAMImpl*>(handle);
    // The descriptor is told the range before the base class starts the fetch; cramfd_set_range
    // converts the coordinates.
    if (h->fd_) cramfd_set_range(h->fd_, tid, start, end);
    return BAMHandle::FetchState::fetch(tid, start, end, taken);
}

// seeks counts each call, fseeks just those that change container. With a container at byte 1000,
// slices 0 and 2 have offsets 65536000 and 65536002; both give 1000 after the shift, so moving
// between them adds no fseek. tell has to be read before the seek.
int CRAMImpl::FetchState::seekChunk(int64_t offset) {
    const int64_t here = handle->tell();
    ++handle->counters.seeks;
    if (handle->seek(offset) < 0)
        throw RuntimeError(formatError("Failed to read %s: %s\n", handle->path.c_str(), "corrupted or truncated"));
    if ((here >> 16) != (offset >> 16)) ++handle->counters.fseeks;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// CramIndex

namespace {

// An unset variable gives the fallback; one set to text without a number gives 0.
long envLong(const char* name, long fallback) {
    const char* v = getenv(name);
    return v ? strtol(v, nullptr, 10) : fallback;
}

// Present means that it can be opened for reading, so an unreadable index counts as missing.
bool exists(const std::string& file) {
    std::unique_ptr<IOHandle> h(IOHandle::create(file.c_str(), "r"));
    return h != nullptr;
}

}  // namespace

// Tries the sources in turn: .crai if preferred, .bai, .crai as second choice, and last a build
// from the file. After a load either bai_ or entries_ is filled, and query chooses its route by
// bai_.
CramIndex::CramIndex(const std::string& path, FAHandle* ref, const char* mode)
    : BamIndexBase(path + ".crai"), cramPath_(path), mode_(int(strtol(mode ? mode : "0", nullptr, 10))) {
    // Read once per process, so changing the variable after the first CramIndex has no effect.
    static const long craiFirst = envLong("cram_index_crai_first", 1);
    const std::string crai = path + ".crai", bai = path + ".bai";
    if (mode_ > 1) {
        // Rebuild both indexes from the file first.
        std::unique_ptr<CRAMImpl> h(new CRAMImpl(path.c_str()));
        h->open("r");
        h->setReference(ref);
        if (h->readHeader() < 0)
            throw RuntimeError(formatError("Failed to read %s: %s\n", path.c_str(), h->errorText()));
        // Saved before the handle goes: the .bai conversion needs the number of references, and
        // the handle is closed before the new .crai is used.
        const int nRef = h->header ? h->header->n_targets : 0;
        h->buildIndex();
        h.reset();
        convertCraiToBai(crai, bai, nRef);
    }
    auto loadCrai = [&] {
        if (cramfd_load_index(&entries_, &count_, path.c_str()) < 0)
            throw InvalidArgument(formatError("Failed to load index file %s.crai\n", path.c_str()));
    };
    if (craiFirst && exists(crai)) {
        loadCrai();
        return;
    }
    if (exists(bai)) {
        bai_ = new BamIndex(bai);
        bai_->load(bai);
        printIndexDebug(*bai_, stderr);
        // The parameter hides the member, hence this->. The base was constructed with the .crai
        // name and has to name the file really loaded.
        this->path = bai;
        return;
    }
    if (exists(crai)) {
        loadCrai();
        return;
    }
    // No index: build one from the file, beside it when possible, else in memory.
    CramFd* fd = cramfd_open(path.c_str(), "r");
    if (!fd) throw RuntimeError(formatError("Failed to read %s: %s\n", path.c_str(), "corrupted or truncated file"));
    RefHandle* rh = ref ? getRefHandle(ref) : nullptr;
    // The build works through its own clone of the reference handle, which has to be detached from
    // the descriptor before it is deleted below.
    RefHandle* clone = rh ? rh->clone() : nullptr;
    cramfd_set_ref_handle(fd, clone);
    std::string text;
    const int r = cram_index_build_text(fd, text);
    // Copied now because cramfd_strerror reads the descriptor, which is closed before the
    // exception is thrown.
    std::string reason = r < 0 ? cramfd_strerror(fd) : "";
    cramfd_set_ref_handle(fd, nullptr);
    cramfd_close(fd);
    delete clone;
    if (r < 0) throw RuntimeError(formatError("Failed to build index for cram %s: %s\n", path.c_str(), reason.c_str()));
    // Failing to write, as in a read-only directory, is just a warning: the entries are parsed
    // from the text in memory either way.
    if (cram_index_write(crai, text) < 0)
        logger.warn("Cannot write the index %s (%s); the index is kept in memory", crai.c_str(), strerror(errno));
    if (cram_index_parse(&entries_, &count_, text) < 0)
        throw RuntimeError(formatError("Failed to build index for cram %s: %s\n", path.c_str(), "malformed index"));
}

CramIndex::~CramIndex() {
    cramfd_free_index(entries_, count_);
    delete bai_;
}

int CramIndex::save() {
    // A .crai has nothing left to save: it was loaded from disk or handled by the constructor. The
    // .bai object is deleted after saving, so bai() returns null from then on.
    if (!bai_) return 0;
    const int r = bai_->save();
    delete bai_;
    bai_ = nullptr;
    return r;
}

// Appends to chunks without touching what is there, and returns the number found or a negative
// error.
int CramIndex::query(int tid, int64_t beg, int64_t end, std::vector<BamChunk>& chunks) const {
    if (!bai_) {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        // beg is 0-based and the entry lookup takes a 1-based int, so 999 becomes 1000 and large
        // values stop at INT32_MAX.
        CramIndexEntry* f = cram_index_query(entries_, count_, tid, int(std::min<int64_t>(beg + 1, INT32_MAX)), nullptr);
        const int n = cramIndexQueryChunks(entries_, count_, tid, beg, end, f, v);
        chunks.insert(chunks.end(), v.begin(), v.end());
        return n;
    }
    static const long merge = envLong("cram_bai_query_merge", 0);
    if (tid < 0) {
        const int64_t off = bai_->unmappedOffset();
        // Unmapped reads have no end offset in the index, so the chunk is left open to the largest
        // value.
        chunks.emplace_back(uint64_t(off), UINT64_MAX);
        return 1;
    }
    const size_t before = chunks.size();
    const int r = bai_->query(tid, beg, end, chunks);
    if (r < 0) return r;
    // With merging on, three new chunks become one that starts at the first and has an open end:
    // one seek and a sequential read instead of three seeks. Chunks from before the call are kept.
    if (merge && chunks.size() > before) {
        chunks.resize(before + 1);
        chunks[before].second = UINT64_MAX;
    }
    return int(chunks.size() - before);
}

// ---------------------------------------------------------------------------------------------------------------
// Openers registered with the BAM layer

namespace {

// Any throw on the way destroys the half-opened handle through the unique_ptr. Asking for an index
// without a reference is refused, while a missing reference alone is accepted.
BAMHandle* openCramPath(const char* path, FAHandle* ref, int index) {
    std::unique_ptr<CRAMImpl> h(new CRAMImpl(path));
    h->open("r");
    if (index && !ref) throw InvalidArgument(errorFormat("cram input needs reference"));
    h->setReference(ref);
    if (h->readHeader() < 0) throw RuntimeError(formatError("Failed to open %s: %s\n", path, h->errorText()));
    if (index) h->setIndex(new CramIndex(path, ref, "0"));
    return h.release();
}

// A stream gets neither reference nor index here; a caller that needs reference bases has to call
// setReference.
BAMHandle* openCramStream(IOHandle* io, const char* path) {
    std::unique_ptr<CRAMImpl> h(new CRAMImpl(io, path));
    h->open("r");
    if (h->readHeader() < 0) throw RuntimeError(formatError("Failed to open %s: %s\n", path, h->errorText()));
    return h.release();
}

ReadWriter* newCramWriter(const std::string& path, FAHandle* ref, const std::map<std::string, std::string>& options) {
    return new CramWriter(path, ref, options);
}

ParallelReadWriter* newParallelCramWriter(const std::string& path, FAHandle* ref,
                                          const std::map<std::string, std::string>& options) {
    return new ParallelCramWriter(path, ref, options);
}

// The lambda runs during static initialisation and installs the openers and writer factories in
// the BAM layer. Nothing refers to this object by name, so in a static library the linker must be
// made to keep it or CRAM support is absent.
const bool kRegistered = [] {
    CramOpeners o;
    o.openPath = openCramPath;
    o.openStream = openCramStream;
    registerCramOpeners(o);
    CramWriterFactories w;
    w.newWriter = newCramWriter;
    w.newParallelWriter = newParallelCramWriter;
    registerCramWriters(w);
    return true;
}();

}  // namespace
