#include "readdata/bam/BAMHandle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <strings.h>

#include "base/io/BGZFHandle.h"
#include "base/io/BgzfBlock.h"
#include "base/Exception.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

// Read once per process, as the first handle is built.
long dumpStat() {
    static const long value = [] {
        const char* v = getenv("BAMCACHE_DUMPSTAT");
        return v ? strtol(v, nullptr, 10) : 0L;
    }();
    return value;
}

std::mutex& countersMutex() {
    static std::mutex m;
    return m;
}

// Largest record we accept: the core and 2 GB would be absurd; BAM records are bounded by int32 lengths, and a
// corrupt size word must not make us allocate gigabytes before the read fails.
constexpr uint32_t kMaxRecordSize = 1u << 30;

// The reference span used to match records with regions, as samtools does: an unmapped record, or one whose
// CIGAR consumes no reference, covers one base.
int64_t recordEnd(const bam1_t* b) {
    if (b->core.flag & 4 || b->core.n_cigar == 0) return int64_t(b->core.pos) + 1;
    int64_t rlen = cigar_rlen(bam_get_cigar(b), b->core.n_cigar);
    return int64_t(b->core.pos) + (rlen > 0 ? rlen : 1);
}

}  // namespace

int64_t rawRecordEnd(const uint8_t* raw) {
    bam1_core_t core;
    memcpy(&core, raw + 4, sizeof core);
    if (core.flag & 4 || core.n_cigar == 0) return int64_t(core.pos) + 1;
    // The CIGAR follows the name, unaligned in the file's bytes (its length was checked by readRaw).
    const uint8_t* cigar = raw + 36 + core.l_qname;
    uint32_t rlen = 0;  // as cigar_rlen counts
    for (uint32_t k = 0; k < core.n_cigar; ++k) {
        uint32_t op;
        memcpy(&op, cigar + 4 * k, 4);
        if (cigar_consumes_ref(cigar_op(op))) rlen += cigar_oplen(op);
    }
    return int64_t(core.pos) + (rlen > 0 ? int64_t(rlen) : 1);
}

// ---------------------------------------------------------------------------------------------------------------
// BAMHandle

BAMHandle::BAMHandle(const char* path, const char* format) : path(path ? path : ""), format(format ? format : "") {
    dumpStat();
}

BAMHandle::BAMHandle(IOHandle* io, const char* path, const char* format)
    : path(path ? path : ""), format(format ? format : ""), io(io) {
    dumpStat();
}

BAMHandle::~BAMHandle() {
    if (ownsIndex) delete index;
    if (dumpStat()) {
        if (parentCounters) {
            std::lock_guard<std::mutex> lock(countersMutex());
            Counters& p = *parentCounters;
            p.fills += counters.fills;
            p.seeks += counters.seeks;
            p.fseeks += counters.fseeks;
            p.records += counters.records;
            p.skipped += counters.skipped;
            p.dropped += counters.dropped;
            p.fetched += counters.fetched;
        } else if (counters.fills > 0) {
            fprintf(stderr, "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
                    long(counters.fills), long(counters.seeks), long(counters.fseeks), long(counters.records),
                    long(counters.skipped), long(counters.dropped), long(counters.fetched), path.c_str());
        }
    }
    delete io;
}

void BAMHandle::setIndex(BamIndexBase* idx) {
    if (ownsIndex && index != idx) delete index;
    index = idx;
    ownsIndex = idx != nullptr;
}

void BAMHandle::setHeader(bam_header_t* h) { header = h; }

int BAMHandle::setError(int code, const std::string& text) {
    errCode = code ? code : EIO;
    errText = text;
    return -1;
}

// ---------------------------------------------------------------------------------------------------------------
// FetchState

BAMHandle::FetchState::FetchState(BAMHandle* handle) : handle(handle) {}

BAMHandle::FetchState::~FetchState() = default;

int BAMHandle::FetchState::fetch(int tid, int64_t start, int64_t end, int64_t taken) {
    ++handle->counters.fills;
    if (tid < 0) {
        skipBefore_ = INT64_MIN;
        chunks_.clear();
        chunk_ = 0;
        tid_ = -1;
        start_ = end_ = 0;
        active_ = false;
        int r = handle->seekUnmapped();
        if (r < 0) return r;
        chunks_.emplace_back(uint64_t(handle->tell()), UINT64_MAX);
        active_ = true;
        return 0;
    }
    // The next stretch of the same contig. Reading on from where the previous region stopped would miss
    // records that its chunks jumped over (an index may keep them in bins the previous query never touched),
    // so the new region goes through the index like any other. The records starting before it overlapped the
    // previous region as well and were handed out there; they are passed over.
    // A caller that holds every record starting before the previous region's end continues it over a gap.
    const int64_t skip = std::max(start == end_ ? start : INT64_MIN, taken);
    const bool continuing = active_ && tid == tid_ && skip >= end_;
    skipBefore_ = continuing ? skip : INT64_MIN;
    lastPos_ = INT64_MIN;
    if (!continuing) read_.clear();
    chunks_.clear();
    chunk_ = 0;
    tid_ = tid;
    start_ = start;
    end_ = end;
    active_ = false;
    if (!handle->index) return handle->setError(EINVAL, "no index");
    int r = handle->index->query(tid, start, end, chunks_);
    if (r < 0) return r;
    active_ = true;
    if (continuing) dropReadChunks();
    if (!chunks_.empty()) seekChunk(int64_t(chunks_[0].first));
    return 0;
}

namespace {
// Stretches kept per fetch chain (16 MiB at most): the oldest ones are forgotten past this, which only costs
// reading them again.
constexpr size_t kMaxReadStretches = size_t(1) << 20;
}  // namespace

void BAMHandle::FetchState::markRead(uint64_t begin, uint64_t end) {
    if (end <= begin) return;
    auto it = std::lower_bound(read_.begin(), read_.end(), std::make_pair(begin, uint64_t(0)));
    // Merge with the stretches it touches on either side.
    if (it != read_.begin() && std::prev(it)->second >= begin) --it;
    auto last = it;
    while (last != read_.end() && last->first <= end) {
        begin = std::min(begin, last->first);
        end = std::max(end, last->second);
        ++last;
    }
    it = read_.erase(it, last);
    read_.insert(it, {begin, end});
    if (read_.size() > kMaxReadStretches) read_.erase(read_.begin());
}

void BAMHandle::FetchState::dropReadChunks() {
    if (read_.empty() || chunks_.empty()) return;
    std::vector<std::pair<uint64_t, uint64_t>> left;
    size_t r = 0;
    for (auto [b, e] : chunks_) {
        while (r < read_.size() && read_[r].second <= b) ++r;
        for (size_t k = r; k < read_.size() && read_[k].first < e && b < e; ++k) {
            if (read_[k].first > b) left.emplace_back(b, read_[k].first);
            b = std::max(b, read_[k].second);
        }
        if (b < e) left.emplace_back(b, e);
    }
    // Stretches wholly before the region's first chunk cannot meet later ones either.
    const uint64_t first = chunks_.front().first;
    read_.erase(read_.begin(),
                std::find_if(read_.begin(), read_.end(), [first](const auto& x) { return x.second > first; }));
    chunks_.swap(left);
}

int BAMHandle::FetchState::seekChunk(int64_t offset) {
    const int64_t here = handle->tell();
    if (here == offset) return 0;
    ++handle->counters.seeks;
    if ((here >> 16) != (offset >> 16)) ++handle->counters.fseeks;
    if (handle->seek(offset) < 0)
        throw RuntimeError(formatError("Failed to read %s: %s\n", handle->path.c_str(), "corrupted or truncated"));
    return 0;
}

template <class Reader>
int BAMHandle::FetchState::walk(Reader& read) {
    Counters& c = handle->counters;
    for (;;) {
        uint64_t here;
        for (;;) {
            if (chunk_ >= chunks_.size()) return 0;
            here = uint64_t(handle->tell());
            if (here < chunks_[chunk_].second) break;
            if (tid_ >= 0) markRead(chunks_[chunk_].first, here);
            if (++chunk_ < chunks_.size() && chunks_[chunk_].first > here) seekChunk(int64_t(chunks_[chunk_].first));
        }
        int r = read.next();
        if (r <= 0) {
            chunk_ = chunks_.size();
            return r;
        }
        ++c.records;
        const int32_t t = read.tid();
        // The chunks are read in file order, so the records of a sorted file come in coordinate order: one that
        // starts before the one read before it (or lies on an earlier contig) means the file is not sorted, and
        // the regions' ends would leave records out unseen.
        if (tid_ >= 0 && t >= 0 && (t < tid_ ? lastPos_ != INT64_MIN : t == tid_ && read.pos() < lastPos_))
            throw RuntimeError(formatError("Alignments are not sorted by coordinate in %s (contig %d position %lld)\n",
                                           handle->path.c_str(), t, (long long)read.pos() + 1));
        if (t == tid_ && tid_ >= 0) lastPos_ = read.pos();
        if (tid_ < 0) {
            if (t < 0) {
                ++c.fetched;
                return 1;
            }
            if (!read.passOver()) {
                chunk_ = chunks_.size();
                return -1;
            }
            ++c.skipped;
            continue;
        }
        if (t == tid_) {
            // A record ends past its start: only one starting before the region needs its end worked out.
            if (read.pos() >= end_) {
                // Past the region: the index's chunks hold nothing further for it.
            } else if ((read.pos() < start_ && read.end() <= start_) || read.pos() < skipBefore_) {
                if (!read.passOver()) {
                    chunk_ = chunks_.size();
                    return -1;
                }
                ++c.skipped;
                continue;
            } else {
                ++c.fetched;
                return 1;
            }
        } else if (t >= 0 && t < tid_) {
            if (!read.passOver()) {
                chunk_ = chunks_.size();
                return -1;
            }
            ++c.skipped;
            continue;
        }
        if (!read.passOver()) {
            chunk_ = chunks_.size();
            return -1;
        }
        ++c.dropped;
        // The region ends here: what was read of its chunk so far holds none of the records after it.
        if (tid_ >= 0) markRead(chunks_[chunk_].first, here);
        chunk_ = chunks_.size();
        return 0;
    }
}

namespace {

// What walk reads each record with: into a bam1_t, or as the bytes of a BAM record.
struct RecordReader {
    BAMHandle* handle;
    bam1_t* b;
    int next() { return handle->bam_read1(b); }
    int32_t tid() const { return b->core.tid; }
    int64_t pos() const { return b->core.pos; }
    int64_t end() const { return recordEnd(b); }
    bool passOver() const { return true; }  // decoded, so checked, as it was read
};

struct RawReader {
    BAMImpl* handle;
    BlockBuffer& raw;
    size_t at;
    bam1_core_t core;
    int next() {
        const int r = handle->readRaw(raw, at);
        if (r > 0) memcpy(&core, raw.data() + at + 4, sizeof core);
        return r;
    }
    int32_t tid() const { return core.tid; }
    int64_t pos() const { return core.pos; }
    int64_t end() const { return rawRecordEnd(raw.data() + at); }
    // A record passed over is checked as bam_read1 would have checked it.
    bool passOver() const { return handle->checkRaw(raw.data() + at) == 0; }
};

}  // namespace

int BAMHandle::FetchState::next(bam1_t*& b) {
    if (!active_) return 0;
    if (!b) b = bam_init();
    RecordReader read{handle, b};
    return walk(read);
}

int BAMHandle::FetchState::nextRaw(BlockBuffer& raw, size_t at) {
    if (!active_) return 0;
    RawReader read{static_cast<BAMImpl*>(handle), raw, at, {}};
    return walk(read);
}

// ---------------------------------------------------------------------------------------------------------------
// BAMImpl

BAMImpl::BAMImpl(const char* path, int level) : BAMHandle(path, "BAM"), level_(level) {}

BAMImpl::BAMImpl(IOHandle* io, const char* path, int level) : BAMHandle(io, path, "BAM"), level_(level) {}

BAMImpl::~BAMImpl() {
    if (scratch_) bam_destroy(scratch_);
    close();
    if (ownsHeader_) bam_header_destroy(header);
}

int BAMImpl::open(const char* mode) {
    writing_ = mode && mode[0] == 'w';
    IOHandle* inner = io;
    io = nullptr;
    if (!inner) inner = IOHandle::create(path.c_str(), writing_ ? "w" : "r");
    if (!inner) return setError(errno, strerror(errno ? errno : EIO));
    if (!writing_) warnWithoutEofBlock(inner);
    io = new BGZFHandle(inner, level_, writing_ ? "w" : "r");
    dataOffset_ = 0;
    return 0;
}

void BAMImpl::warnWithoutEofBlock(IOHandle* inner) {
    // A file cut at a block boundary reads to its end without a fault, and under an index rebuilt for it (which
    // samtools makes with a warning) no read of the run comes near the end: the missing end-of-file block is the
    // only sign, so it is looked for at the start.
    if (streamEndsWith(*inner, kBgzfEofBlock, kBgzfEofSize) == 0)
        fprintf(stderr, "Warning: the BGZF end-of-file block of %s is missing: the file may be truncated\n",
                path.c_str());
}

int BAMImpl::close() {
    if (!io) return 0;
    int r = io->close();
    if (r < 0) setError(io->error(), io->strerror());
    delete io;
    io = nullptr;
    return r < 0 ? -1 : 0;
}

BAMHandle* BAMImpl::dup() {
    IOHandle* d = io ? io->dup() : nullptr;
    if (!d) throw RuntimeError(formatError("Failed to open %s: %s\n", path.c_str(), strerror(errno ? errno : EINVAL)));
    auto* h = new BAMImpl(d, path.c_str(), level_);
    h->header = header;
    h->index = index;
    h->ref = ref;
    h->dataOffset_ = dataOffset_;
    h->parentCounters = parentCounters ? parentCounters : &counters;
    return h;
}

void BAMImpl::keepNoBlocks() {
    noBlocks_ = true;
    if (BGZFHandle* z = bgzf()) z->keepNoBlocks();
}

int BAMImpl::setAsync(thread_coop* pool, IOHandle::AsyncCallback callback, void* user, int maxBlocks,
                      int maxTasks) {
    return io ? io->enableAsync(pool, callback, user, maxBlocks, maxTasks) : 0;
}

int BAMImpl::readHeader() {
    if (!io) return setError(EBADF, "file not open");
    bam_header_t* h;
    try {
        h = bam_header_read(io, path.c_str());
    } catch (const RuntimeError& e) {
        return setError(EINVAL, messageReason(e.what()));
    }
    if (ownsHeader_) bam_header_destroy(header);
    header = h;
    ownsHeader_ = true;
    dataOffset_ = io->tell();
    return 0;
}

int BAMImpl::writeHeader() {
    if (!io || !header) return setError(EINVAL, "no header");
    if (bam_header_write(io, header) < 0) return setError(io->error(), io->strerror());
    // The records start in a block of their own, so that chunks can be appended after the header unchanged.
    if (io->flush() < 0) return setError(io->error(), io->strerror());
    return 0;
}

int BAMImpl::rewind() {
    if (!io || io->seek(0, 0) < 0) return readFail("cannot seek to the start");
    bam_header_t* kept = header;
    bool owned = ownsHeader_;
    header = nullptr;
    ownsHeader_ = false;
    int r = readHeader();
    if (r == 0) bam_header_destroy(header);
    header = kept;
    ownsHeader_ = owned;
    return r;
}

int BAMImpl::seekUnmapped() {
    const auto* bai = dynamic_cast<const BamIndex*>(index);
    if (!bai) return setError(EINVAL, "no index");
    int64_t start = bai->unmappedOffset();
    if (start < 0) start = dataOffset_;
    if (seek(start) < 0) return -1;
    // The index's end of the placed records may stand before a few of them; step over those.
    bam1_t* b = bam_init();
    int result = 0;
    for (;;) {
        const int64_t at = tell();
        int r = bam_read1(b);
        if (r <= 0 || b->core.tid < 0) {
            if (r < 0)
                result = r;
            else if (seek(at) < 0)
                result = -1;
            break;
        }
    }
    bam_destroy(b);
    return result;
}

int BAMImpl::readFail(const char* what) {
    if (what) return setError(EIO, what);
    return setError(io && io->error() ? io->error() : EIO, io && io->error() ? io->strerror() : "truncated file");
}

void BAMImpl::shareCompressTasks(std::shared_ptr<BgzfTaskBudget> budget) {
    if (BGZFHandle* z = bgzf()) z->shareTasks(std::move(budget));
}

BGZFHandle* BAMImpl::bgzf() {
    if (io != bgzfOf_) {
        bgzfOf_ = io;
        bgzf_ = dynamic_cast<BGZFHandle*>(io);
    }
    return bgzf_;
}

int BAMImpl::peekWholeRecord(const unsigned char*& p, uint32_t& size) {
    BGZFHandle* z = bgzf();
    if (!z) return 2;
    const int64_t avail = z->peek(&p);
    if (avail == 0) return 0;
    if (avail < 0) return readFail(nullptr);
    if (avail < 4) return 2;
    memcpy(&size, p, 4);
    if (size < 32 || size > kMaxRecordSize) return readFail("corrupted record (invalid block size)");
    return avail >= int64_t(size) + 4 ? 1 : 2;
}

int BAMImpl::bam_read1(bam1_t*& b) {
    if (!io) return setError(EBADF, "file not open");
    if (!b) b = bam_init();
    // A record that lies whole inside the inflated block is decoded from there; one cut by a block boundary
    // is gathered into buf_ first.
    const unsigned char* p = nullptr;
    uint32_t size = 0;
    const int whole = peekWholeRecord(p, size);
    if (whole <= 0) return whole;
    if (whole == 1) {
        bgzf()->skip(int64_t(size) + 4);
        if (int e = decodeRecord(p, size_t(size) + 4, b)) return e;
        if (!contigsInHeader(b)) return -1;
        return int(size) + 4;
    }
    int64_t r = io->read(&size, 4);
    if (r == 0) return 0;
    if (r < 0) return readFail(nullptr);
    if (r < 4) return readFail("truncated file");
    if (size < 32 || size > kMaxRecordSize) return readFail("corrupted record (invalid block size)");
    if (buf_.size() < size_t(size) + 4) buf_.resize(size_t(size) + 4);
    memcpy(buf_.data(), &size, 4);
    r = io->read(buf_.data() + 4, size);
    if (r < 0) return readFail(nullptr);
    if (r < int64_t(size)) return readFail("truncated file");
    if (int e = decodeRecord(buf_.data(), size_t(size) + 4, b)) return e;
    if (!contigsInHeader(b)) return -1;
    return int(size) + 4;
}

int BAMImpl::checkRaw(const uint8_t* raw) {
    if (!scratch_) scratch_ = bam_init();
    uint32_t size;
    memcpy(&size, raw, 4);
    return decodeRecord(raw, size_t(size) + 4, scratch_);
}

int BAMImpl::decodeRecord(const uint8_t* data, size_t bytes, bam1_t* b) {
    try {
        if (bam_decode(data, bytes, b) == 0) return readFail("truncated record");
    } catch (const RuntimeError& e) {
        return setError(EILSEQ, messageReason(e.what()));
    }
    return 0;
}

int BAMImpl::readRaw(BlockBuffer& raw, size_t at) {
    const int r = readRawAt(raw, at);
    if (r <= 0) raw.resize(std::min(raw.size(), at));
    return r;
}

int BAMImpl::readRawAt(BlockBuffer& raw, size_t at) {
    if (!io) return setError(EBADF, "file not open");
    const unsigned char* p = nullptr;
    uint32_t size = 0;
    const int whole = peekWholeRecord(p, size);
    if (whole <= 0) return whole;
    if (whole == 1) {
        raw.resize(at + size + 4);
        memcpy(raw.data() + at, p, size + 4);
        bgzf()->skip(int64_t(size) + 4);
    } else {
        int64_t r = io->read(&size, 4);
        if (r == 0) return 0;
        if (r < 0) return readFail(nullptr);
        if (r < 4) return readFail("truncated file");
        if (size < 32 || size > kMaxRecordSize) return readFail("corrupted record (invalid block size)");
        raw.resize(at + size_t(size) + 4);
        memcpy(raw.data() + at, &size, 4);
        r = io->read(raw.data() + at + 4, size);
        if (r < 0) return readFail(nullptr);
        if (r < int64_t(size)) return readFail("truncated file");
    }
    // The checks bam_decode makes before it reads past the fixed fields, and the header's contigs: a record that
    // fails one is decoded here, for the error bam_read1 would give.
    bam1_core_t core;
    memcpy(&core, raw.data() + at + 4, sizeof core);
    const size_t fixed = size_t(core.l_qname) + 4 * size_t(core.n_cigar) + (size_t(core.l_qseq) + 1) / 2 +
                         size_t(core.l_qseq);
    if (core.l_qname == 0 || core.l_qseq < 0 || fixed > size_t(size) - 32 || core.tid < -1 || core.mtid < -1 ||
        (header && (core.tid >= header->n_targets || core.mtid >= header->n_targets))) {
        bam1_t* b = bam_init();
        int r;
        try {
            r = bam_decode(raw.data() + at, size_t(size) + 4, b) == 0 ? readFail("truncated record") : int(size) + 4;
        } catch (const RuntimeError& e) {
            r = setError(EILSEQ, messageReason(e.what()));
        }
        if (r > 0 && !contigsInHeader(b)) r = -1;
        bam_destroy(b);
        return r;
    }
    return int(size) + 4;
}

bool BAMImpl::contigsInHeader(const bam1_t* b) {
    // A contig index the header lacks would be read as "*" or as another file's contig: refused, as samtools does.
    if (!header || (b->core.tid < header->n_targets && b->core.mtid < header->n_targets)) return true;
    const bool mate = b->core.tid < header->n_targets;
    char text[256];
    snprintf(text, sizeof text, "Invalid BAM record %.120s: %s index %d is beyond the header's %d contigs",
             bam_get_qname(b), mate ? "mate contig" : "contig", mate ? b->core.mtid : b->core.tid, header->n_targets);
    setError(EILSEQ, text);
    return false;
}

int BAMImpl::write(const bam1_t* b) {
    if (!io) return setError(EBADF, "file not open");
    const size_t n = bam_encoded_size(b);
    // Straight into the block being filled when the record fits there.
    if (BGZFHandle* z = bgzf()) {
        if (unsigned char* room = z->reserve(int64_t(n))) {
            bam_encode(b, room);
            if (z->commit(int64_t(n)) < 0) return setError(io->error(), io->strerror());
            return int(n);
        }
    }
    if (buf_.size() < n) buf_.resize(n);
    bam_encode(b, buf_.data());
    if (io->write(buf_.data(), int64_t(n)) != int64_t(n)) return setError(io->error(), io->strerror());
    return int(n);
}

int BAMImpl::writeEncoded(const uint8_t* data, size_t n) {
    if (!io) return setError(EBADF, "file not open");
    if (io->write(data, int64_t(n)) != int64_t(n)) return setError(io->error(), io->strerror());
    return int(n);
}

int64_t BAMImpl::tell() { return io ? io->tell() : -1; }

int BAMImpl::seek(int64_t offset) {
    if (!io) return setError(EBADF, "file not open");
    // Region fetches come back to blocks they read before (nearby regions, long reads held in wide bins).
    if (BGZFHandle* z = bgzf()) noBlocks_ ? z->keepNoBlocks() : z->keepRecentBlocks();
    if (io->seek(offset, 0) < 0) return readFail(nullptr);
    return 0;
}

int BAMImpl::flush() {
    if (io && io->flush() < 0) return setError(io->error(), io->strerror());
    return 0;
}

void BAMImpl::setHeader(bam_header_t* h) {
    if (ownsHeader_ && header != h) bam_header_destroy(header);
    ownsHeader_ = false;
    header = h;
}

int64_t BAMImpl::recordCount() const {
    const auto* bai = dynamic_cast<const BamIndex*>(index);
    return bai ? int64_t(bai->recordCount()) : 0;
}

int64_t BAMImpl::writeOffset() { return io ? io->writeOffset() : -1; }

// ---------------------------------------------------------------------------------------------------------------
// BamChunkImpl

BamChunkImpl::BamChunkImpl(const char* path, bam_header_t* header) : BAMImpl(path) { this->header = header; }

int BamChunkImpl::readHeader() {
    dataOffset_ = 0;
    return 0;
}

int BamChunkImpl::rewind() { return seek(0); }

BAMHandle* BamChunkImpl::dup() {
    IOHandle* d = io ? io->dup() : nullptr;
    if (!d) throw RuntimeError(formatError("Failed to open %s: %s\n", path.c_str(), strerror(errno ? errno : EINVAL)));
    auto* h = new BamChunkImpl(path.c_str(), header);
    h->io = d;
    h->index = index;
    h->ref = ref;
    h->parentCounters = parentCounters ? parentCounters : &counters;
    return h;
}

// ---------------------------------------------------------------------------------------------------------------
// Opening inputs

bool isCramFile(const char* path) {
    std::unique_ptr<IOHandle> in(IOHandle::create(path, "r"));
    if (!in) return false;
    char head[26];
    int64_t got = 0;
    while (got < 26) {
        int64_t r = in->read(head + got, 26 - got);
        if (r <= 0) break;
        got += r;
    }
    return got == 26 && memcmp(head, "CRAM", 4) == 0;
}

namespace {
CramOpeners& cramOpeners() {
    static CramOpeners openers;
    return openers;
}
}  // namespace

void registerCramOpeners(const CramOpeners& openers) { cramOpeners() = openers; }

BAMHandle* openBamHandle(const char* path, FAHandle* ref, int index) {
    if (isCramFile(path)) {
        if (index && !ref) throw InvalidArgument(errorFormat("cram input needs reference"));
        if (!cramOpeners().openPath)
            throw RuntimeError(formatError("Failed to open %s: %s\n", path, "no CRAM support in this program"));
        return cramOpeners().openPath(path, ref, index);
    }
    std::unique_ptr<BAMImpl> h(new BAMImpl(path));
    if (h->open("r") < 0) throw RuntimeError(formatError("Failed to open %s: %s\n", path, h->errorText()));
    if (h->readHeader() < 0) throw RuntimeError(formatError("Failed to open %s: %s\n", path, h->errorText()));
    h->setReference(ref);
    if (index) {
        auto* bai = new BamIndex(std::string(path) + h->indexSuffix());
        h->setIndex(bai);
        bam_index_build(bai, path);
    }
    return h.release();
}

BAMHandle* openBamHandle(IOHandle* io, const char* path, const char* format) {
    if (format && strcasecmp(format, "CRAM") == 0) {
        if (!cramOpeners().openStream) {
            delete io;
            throw RuntimeError(formatError("Failed to open %s: %s\n", path, "no CRAM support in this program"));
        }
        return cramOpeners().openStream(io, path);
    }
    std::unique_ptr<BAMImpl> h(new BAMImpl(io, path));
    if (h->open("r") < 0) throw RuntimeError(formatError("Failed to open %s: %s\n", path, h->errorText()));
    if (h->readHeader() < 0) throw RuntimeError(formatError("Failed to open %s: %s\n", path, h->errorText()));
    return h.release();
}
