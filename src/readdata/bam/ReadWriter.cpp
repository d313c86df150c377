#include "readdata/bam/ReadWriter.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamIndex.h"

namespace {

// The span a .bai files a record under: an unmapped record, or one whose CIGAR consumes no reference, covers
// one base (as samtools counts it, so that region queries agree).
int64_t indexEnd(const bam1_t* b) {
    if (b->core.flag & 4 || b->core.n_cigar == 0) return int64_t(b->core.pos) + 1;
    int64_t rlen = cigar_rlen(bam_get_cigar(b), b->core.n_cigar);
    return int64_t(b->core.pos) + (rlen > 0 ? rlen : 1);
}

}  // namespace

WriterDataImpl::~WriterDataImpl() = default;

BamWriterData::BamWriterData() = default;
BamWriterData::~BamWriterData() = default;

int compressionLevelOption(const std::map<std::string, std::string>& options) {
    auto it = options.find("bam_compression");
    if (it == options.end() || it->second.empty()) return -1;
    char* end;
    long v = strtol(it->second.c_str(), &end, 10);
    if (end == it->second.c_str()) return -1;
    if (v < -1) return -1;
    return v > 12 ? 12 : int(v);
}

// ---------------------------------------------------------------------------------------------------------------
// ReadWriter

ReadWriter::ReadWriter(const std::string& path, const std::map<std::string, std::string>& options)
    : path(path), compressLevel(compressionLevelOption(options)), options(options) {}

ReadWriter::~ReadWriter() { delete data; }

void ReadWriter::open(const char* path, bam_header_t* header, int writeHeader, int index) { indexFlag = index; }

int ReadWriter::setError(int code, const std::string& text) {
    errCode = code ? code : EIO;
    errText = text;
    return -1;
}

// ---------------------------------------------------------------------------------------------------------------
// BamWriter

BamWriter::BamWriter(const std::string& path, const std::map<std::string, std::string>& options)
    : ReadWriter(path, options) {}

BamWriter::~BamWriter() {
    // Callers close first; an abandoned writer still leaves a well-formed file behind.
    if (out_) close();
}

void BamWriter::open(const char* p, bam_header_t* header, int writeHeaderFlag, int index) {
    if (out_) close();
    ReadWriter::open(p, header, writeHeaderFlag, index);
    delete data;
    data = nullptr;
    openedPath = p ? p : path;
    writeHeader = writeHeaderFlag;
    header_ = header;
    errCode = 0;
    errText.clear();
    async_ = false;
    firstSeq_ = 0;
    blockStarts_.clear();
    indexStatus_ = 0;
    lastTid_ = -2;
    lastPos_ = -1;
    helper_.reset();
    index_.reset();

    std::unique_ptr<BAMImpl> out;
    if (openedPath == "-") {
        IOHandle* h = IOHandle::create("-", "w");
        if (!h)
            throw RuntimeError(formatError("Failed to open %s: %s\n", openedPath.c_str(), strerror(errno ? errno : EIO)));
        out.reset(new BAMImpl(h, openedPath.c_str(), compressLevel));
    } else {
        out.reset(new BAMImpl(openedPath.c_str(), compressLevel));
    }
    if (out->open("w") < 0) throw RuntimeError(formatError("Failed to open %s: %s\n", openedPath.c_str(), out->errorText()));
    out->setHeader(header);
    if (writeHeader) {
        if (!header || out->writeHeader() < 0)
            throw RuntimeError(formatError("Failed to write to %s: %s\n", openedPath.c_str(),
                                           header ? out->errorText() : "no header"));
    }
    if (indexFlag) {
        auto it = options.find("output_index_file");
        // A file that is not a regular one (a pipe, /dev/null) gets no index beside it.
        if (!OutputFiles::wantsIndex(openedPath))
            indexPath_.clear();
        else if (it != options.end() && !it->second.empty())
            indexPath_ = it->second;
        else
            indexPath_ = openedPath + ".bai";
        index_ = std::make_unique<BamIndex>(indexPath_);
        helper_ = std::make_unique<BamIndexHelper>(index_.get(), header ? header->n_targets : 0);
    }
    out_ = out.release();
}

int BamWriter::addToIndex(int32_t tid, int64_t beg, int64_t end, uint16_t flag, int64_t offset) {
    int r = helper_->add(tid, beg, end, flag, uint64_t(offset));
    if (r == -1 && indexStatus_ == 0) {
        indexStatus_ = -1;
        setError(EINVAL, "records are not sorted by coordinate");
    }
    return r == -1 ? -1 : 0;
}

void BamWriter::blockWritten(void* user, int64_t provisional, int64_t real) {
    auto* w = static_cast<BamWriter*>(user);
    // Blocks are reported in order; the partly filled block of a sync may be reported again when written.
    if ((provisional >> 16) - w->firstSeq_ == int64_t(w->blockStarts_.size())) w->blockStarts_.push_back(real >> 16);
}

void BamWriter::realIndexOffsets() {
    // Provisional and real offsets order the same way and share a block exactly when the other does, so the
    // index built on provisional ones (its chunks joined, its windows filled) is the one real offsets give.
    auto real = [this](uint64_t& v) {
        const size_t k = size_t(int64_t(v >> 16) - firstSeq_);
        if (k < blockStarts_.size()) v = (uint64_t(blockStarts_[k]) << 16) | (v & 0xffff);
    };
    for (BamIndex::Ref& ref : index_->refs) {
        for (auto& bin : ref.bins)
            for (BamChunk& c : bin.second) {
                real(c.first);
                real(c.second);
            }
        for (uint64_t& v : ref.linear) real(v);
        if (ref.hasMeta) {
            real(ref.refBeg);
            real(ref.refEnd);
        }
    }
}

int BamWriter::admit(int32_t tid, int32_t mtid, int64_t pos, const char* name) {
    if (!out_) return setError(EBADF, "writer is not open");
    if (indexStatus_ < 0) return -1;
    if (header_ && (tid >= header_->n_targets || mtid >= header_->n_targets))
        return setError(EINVAL, std::string("record names a contig that is not in the header: ") + name);
    if (helper_) {
        // The index needs coordinate order: refuse a record out of order before it reaches the file.
        const bool placed = tid >= 0;
        const bool lastPlaced = lastTid_ >= 0;
        if (lastTid_ != -2 && ((!lastPlaced && placed) || (placed && tid < lastTid_) ||
                               (placed && tid == lastTid_ && pos < lastPos_))) {
            indexStatus_ = -1;
            return setError(EINVAL, std::string("records are not sorted by coordinate: ") + name);
        }
        lastTid_ = tid;
        lastPos_ = pos;
    }
    return 0;
}

int BamWriter::write(const bam1_t* b) {
    if (admit(b->core.tid, b->core.mtid, b->core.pos, bam_get_qname(b)) < 0) return -1;
    if (!helper_) {
        if (out_->write(b) < 0) return setError(out_->error(), out_->errorText());
        return 0;
    }
    const int64_t offset = out_->writeOffset();
    if (out_->write(b) < 0) return setError(out_->error(), out_->errorText());
    if (addToIndex(b->core.tid, b->core.pos, indexEnd(b), b->core.flag, offset) < 0) return -1;
    return indexStatus_ < 0 ? -1 : 0;
}

void BamWriter::encode(const bam1_t* b, Encoded& e, std::vector<uint8_t>& out) {
    const size_t at = out.size(), n = bam_encoded_size(b);
    out.resize(at + n);
    bam_encode(b, out.data() + at);
    e = {b->core.tid, b->core.mtid, b->core.pos, indexEnd(b), b->core.flag, uint32_t(n)};
}

int BamWriter::writeEncoded(const Encoded& e, const uint8_t* bytes) {
    // The name follows the 4-byte length and the 32 bytes of fixed fields.
    if (admit(e.tid, e.mtid, e.beg, reinterpret_cast<const char*>(bytes) + 36) < 0) return -1;
    if (!helper_) {
        if (out_->writeEncoded(bytes, e.size) < 0) return setError(out_->error(), out_->errorText());
        return 0;
    }
    const int64_t offset = out_->writeOffset();
    if (out_->writeEncoded(bytes, e.size) < 0) return setError(out_->error(), out_->errorText());
    if (addToIndex(e.tid, e.beg, e.end, e.flag, offset) < 0) return -1;
    return indexStatus_ < 0 ? -1 : 0;
}

void BamWriter::setThreadCoop(thread_coop* pool) {
    // The index of records already written holds real offsets, which provisional ones must not join.
    if (!out_ || !pool || async_ || (helper_ && lastTid_ != -2)) return;
    async_ = out_->setAsync(pool, helper_ ? &BamWriter::blockWritten : nullptr, this, asyncBlocks,
                            asyncTasks) == 1;
    if (async_ && asyncTaskBudget) out_->shareCompressTasks(asyncTaskBudget);
    if (async_) firstSeq_ = out_->writeOffset() >> 16;
}

int BamWriter::close() {
    if (!out_) return 0;
    int result = 0;
    // The end of the records: every pending block written (and its index entries translated) first.
    int64_t endOffset = -1;
    if (out_->flush() < 0) {
        result = setError(out_->error(), out_->errorText());
    } else {
        endOffset = out_->tell();
        if (endOffset < 0) result = setError(out_->error(), out_->errorText());
        // The sync above noted the block the end stands in.
        else if (async_) endOffset = out_->writeOffset();
    }
    if (out_->close() < 0 && result == 0) result = setError(out_->error(), out_->errorText());
    delete out_;
    out_ = nullptr;
    if (helper_) {
        if (result == 0) {
            helper_->finish(endOffset);
            if (async_) realIndexOffsets();
        }
        helper_.reset();  // stores its count of records without coordinates
        if (result == 0 && indexStatus_ == 0) {
            if (writeHeader) {
                if (!indexPath_.empty()) {
                    index_->saveFlag = 1;
                    if (index_->save() < 0)
                        result = setError(errno, std::string("cannot write ") + indexPath_ + ": " + strerror(errno ? errno : EIO));
                }
            } else {
                auto* d = new BamWriterData();
                d->index = std::move(index_);
                delete data;
                data = d;
            }
        }
        index_.reset();
    }
    if (indexStatus_ < 0 && result == 0) result = -1;
    return result;
}

ReadWriter* newReadWriter(const std::string& path, FAHandle* ref, const std::map<std::string, std::string>& options,
                          const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") == 0) return new BamWriter(path, options);
    if (!cramWriterFactories().newWriter)
        throw RuntimeError(formatError("Failed to open %s: %s\n", path.c_str(), "CRAM output is not available"));
    return cramWriterFactories().newWriter(path, ref, options);
}

namespace {
CramWriterFactories& factories() {
    static CramWriterFactories f;
    return f;
}
}  // namespace

void registerCramWriters(const CramWriterFactories& f) { factories() = f; }

const CramWriterFactories& cramWriterFactories() { return factories();
}
