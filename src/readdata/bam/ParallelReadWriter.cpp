/*
 * Joins separately written BAM chunks into one output and builds its .bai index along the way.
 * open() writes the header, merge() takes one chunk per call and appends its compressed data, and
 * close() ends the data and saves the index. Chunks must be merged in coordinate order, since the
 * data is appended as it comes and the index accepts no step backwards. The index and its helper
 * live from open() to close(), and the helper writes into the index, so it has to go first. A
 * factory at the end picks this writer for BAM and a registered one for other formats.
 */
#include "readdata/bam/ParallelReadWriter.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io/BGZFHandle.h"
#include "base/io/BgzfBlock.h"
#include "base/io/MemoryFiles.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/ReadWriter.h"

// Owns data. On a failed run only a chunk held in memory is dropped here; one on disk stays.
ParallelReadWriter::Result::~Result() {
    delete data;
    MemoryFiles::remove(path);  // a chunk kept in memory that was never merged (a failed run)
}

// The memory store is tried first, and only a path it does not hold is unlinked from disk. The
// result of unlink is ignored, so a leftover chunk does not fail the merge.
void removeChunk(const std::string& path) {
    if (!MemoryFiles::remove(path)) unlink(path.c_str());
}

ParallelReadWriter::ParallelReadWriter(const std::string& path, const std::map<std::string, std::string>& options)
    : path(path), compressLevel(compressionLevelOption(options)), options(options) {}

ParallelReadWriter::~ParallelReadWriter() = default;

// ---------------------------------------------------------------------------------------------------------------
// ParallelBamWriter

ParallelBamWriter::ParallelBamWriter(const std::string& path, const std::map<std::string, std::string>& options)
    : ParallelReadWriter(path, options) {}

// An exception must not leave a destructor, so a failed flush or index save is lost here. Callers
// that need to know about it call close() themselves.
ParallelBamWriter::~ParallelBamWriter() {
    try {
        close();
    } catch (const std::exception&) {
    }
}

// The output stays in a local until every step has succeeded. A throw on the way leaves out_ null,
// so merge() refuses to run and close() does nothing.
void ParallelBamWriter::open(bam_header_t* header) {
    if (out_) throw RuntimeError(formatError("Failed to open %s: %s\n", path.c_str(), "output is already open"));
    std::unique_ptr<BAMImpl> out;
    if (path == "-") {
        IOHandle* h = IOHandle::create("-", "w");
        if (!h) throw RuntimeError(formatError("Failed to open %s: %s\n", path.c_str(), strerror(errno ? errno : EIO)));
        out.reset(new BAMImpl(h, path.c_str(), compressLevel));
    } else {
        out.reset(new BAMImpl(path.c_str(), compressLevel));
    }
    if (out->open("w") < 0) throw RuntimeError(formatError("Failed to open %s: %s\n", path.c_str(), out->errorText()));
    out->setHeader(header);
    if (!header || out->writeHeader() < 0)
        throw RuntimeError(formatError("Failed to write to %s: %s\n", path.c_str(), header ? out->errorText() : "no header"));
    // An unsuitable output path wins even over an explicit output_index_file. An empty option
    // counts as absent, so out.bam then gets out.bam.bai.
    auto it = options.find("output_index_file");
    // A file that is not a regular one (a pipe, /dev/null) gets no index beside it.
    if (!OutputFiles::wantsIndex(path))
        indexPath_.clear();
    else if (it != options.end() && !it->second.empty())
        indexPath_ = it->second;
    else
        indexPath_ = path + ".bai";
    // Created even when indexPath_ is empty, so merge() needs no special case; close() then just
    // skips the save.
    index_ = std::make_unique<BamIndex>(indexPath_);
    helper_ = std::make_unique<BamIndexHelper>(index_.get(), header->n_targets);
    nRef_ = header->n_targets;
    out_ = out.release();
}

// Reads the chunk as a plain run of records, each a 4-byte length and that many bytes, and feeds
// them to a helper of its own. Offsets are the chunk's, for merge_one() to translate later.
std::unique_ptr<BamIndex> ParallelBamWriter::indexChunk(IOHandle* source, int64_t end, const char* chunk) {
    auto index = std::make_unique<BamIndex>();
    BamIndexHelper helper(index.get(), nRef_);
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam_init(), bam_destroy);
    std::vector<uint8_t> buf;
    if (source->seek(0, 0) != 0) throw RuntimeError(formatError("Corrupted file %s\n", chunk));
    for (;;) {
        const int64_t at = source->tell();
        uint32_t size;
        const int64_t got = source->read(&size, 4);
        // Zero bytes at a record boundary is the normal end; 1 to 3 bytes means a torn length
        // field.
        if (got == 0) break;
        // The fixed part of a BAM record takes 32 bytes, so a smaller length is corrupt. The upper
        // bound keeps a garbage length from causing a huge allocation.
        if (got != 4 || size < 32 || size > (1u << 30)) throw RuntimeError(formatError("Corrupted file %s\n", chunk));
        buf.resize(size_t(size) + 4);
        memcpy(buf.data(), &size, 4);
        if (source->read(buf.data() + 4, size) != int64_t(size)) throw RuntimeError(formatError("Corrupted file %s\n", chunk));
        try {
            bam_decode(buf.data(), buf.size(), b.get());
        } catch (const RuntimeError&) {
            throw RuntimeError(formatError("Corrupted file %s\n", chunk));
        }
        const bam1_core_t& c = b->core;
        // Unmapped records and those without a CIGAR count as one base: at position 100 the span
        // is [100, 101), while a 50M alignment gives [100, 150).
        int64_t rlen = (c.flag & 4 || c.n_cigar == 0) ? 0 : int64_t(cigar_rlen(bam_get_cigar(b.get()), c.n_cigar));
        // Only -1 is fatal. A record beyond the .bai range returns -2, which marks the index and
        // lets the data go through.
        if (helper.add(c.tid, c.pos, int64_t(c.pos) + (rlen > 0 ? rlen : 1), c.flag, uint64_t(at)) == -1)
            throw RuntimeError(formatError("Failed to write to %s: %s\n", indexPath_.c_str(),
                                           "chunk records are not in coordinate order"));
    }
    helper.finish(end);
    return index;
}

void ParallelBamWriter::merge(Result* result) {
    // Takes ownership at once, so every throw below still frees the result. chunk points into its
    // path and is valid as long as owned is.
    std::unique_ptr<Result> owned(result);
    const char* chunk = result->path.c_str();
    if (!out_) throw RuntimeError(formatError("Failed to write to %s: %s\n", path.c_str(), "output is not open"));
    std::unique_ptr<IOHandle> inner(IOHandle::create(chunk, "r"));
    if (!inner) throw RuntimeError(formatError("Failed to open file %s: %s\n", chunk, strerror(errno ? errno : EIO)));
    int64_t size = inner->size();
    if (!MemoryFiles::isMemoryFile(result->path)) {
        struct stat st;
        if (stat(chunk, &st) != 0)
            throw RuntimeError(formatError("Failed to get stat for file %s: %s\n", chunk, strerror(errno)));
        size = st.st_size;
    }
    if (size < kBgzfEofSize) throw RuntimeError(formatError("Corrupted file %s\n", chunk));
    // A chunk ends in the end-of-file block; one that does not was cut short, and its last block would be
    // copied torn or dropped.
    if (streamEndsWith(*inner, kBgzfEofBlock, kBgzfEofSize, size) != 1)
        throw RuntimeError(formatError("Corrupted file %s\n", chunk));
    if (size == kBgzfEofSize) {
        // A piece without records (most pieces of a long interval list) adds nothing: no stream to set up.
        inner.reset();
        removeChunk(result->path);
        return;
    }

    BGZFHandle source(inner.release(), -1, "r");
    BlockMap map;
    // A virtual offset keeps the block's file address above the low 16 bits, so this is the start
    // of the end-of-file block. With 1028 bytes and a 28-byte block it is 1000 << 16. Stopping
    // there keeps an end marker out of the middle of the output.
    const int64_t end = (size - kBgzfEofSize) << 16;
    // Null data and data of another type both give null here and lead to the scan below.
    auto* d = dynamic_cast<BamWriterData*>(result->data);
    std::unique_ptr<BamIndex> scanned;
    const BamIndex* part = d ? d->index.get() : nullptr;
    if (!part) {
        // A chunk written without index data: index it from its records, or the output's index would lack them.
        scanned = indexChunk(&source, end, chunk);
        part = scanned.get();
    }
    // Must precede merge_one(), which needs the filled map to turn chunk offsets into output
    // offsets. A result of -3 is reported against the output, other negative ones against the
    // chunk.
    int r = out_->io->copyFrom(&source, 0, end, &map);
    if (r == -3) throw RuntimeError(formatError("Failed to write to %s: %s\n", path.c_str(), out_->io->strerror()));
    if (r < 0) throw RuntimeError(formatError("Corrupted file %s\n", chunk));
    if (helper_->merge_one(*part, &map) == -1)
        throw RuntimeError(formatError("Failed to write to %s: %s\n", indexPath_.c_str(),
                                       "chunk records are not in coordinate order"));
    source.close();
    removeChunk(result->path);
}

void ParallelBamWriter::close() {
    if (!out_) return;
    std::unique_ptr<BAMImpl> out(out_);
    // Cleared before anything can throw, so a second close(), such as the destructor's, does
    // nothing.
    out_ = nullptr;
    int64_t endOffset = -1;
    // The index needs the offset where the records end, so it is taken after the flush and before
    // the output is closed.
    if (out->flush() == 0) endOffset = out->tell();
    const bool failed = endOffset < 0 || out->close() < 0;
    if (failed) {
        helper_.reset();
        index_.reset();
        throw RuntimeError(formatError("Failed to write to %s: %s\n", path.c_str(), out->errorText()));
    }
    helper_->finish(endOffset);
    // The helper's destructor stores the count of records without coordinates, so it must run
    // before save() or the file would lack that count.
    helper_.reset();
    if (!indexPath_.empty()) {
        index_->saveFlag = 1;
        // An index marked out of range also returns 0, so close() then succeeds without an index
        // file.
        if (index_->save() < 0) {
            index_.reset();
            throw RuntimeError(formatError("Failed to write to %s: %s\n", indexPath_.c_str(), strerror(errno ? errno : EIO)));
        }
    }
    index_.reset();
}

// The caller owns the returned writer. The format is matched without regard to case, and anything
// but bam goes to the CRAM factory.
ParallelReadWriter* newParallelReadWriter(const std::string& path, FAHandle* ref,
                                          const std::map<std::string, std::string>& options, const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") == 0) return new ParallelBamWriter(path, options);
    if (!cramWriterFactories().newParallelWriter)
        throw RuntimeError(formatError("Failed to open %s: %s\n", path.c_str(), "CRAM output is not available"));
    return cramWriterFactories().newParallelWriter(path, ref, options);
}
