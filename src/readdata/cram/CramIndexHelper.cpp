/*
 * Turns a stream of slice entries into .crai text and .bai records side by side, and rebuilds a
 * .bai from finished .crai text. Entries pass from add() to a queue; flush() formats them,
 * compresses the text through deflateOut() and feeds the same entries to the .bai builder. Which
 * outputs are live is told by zs_ and builder_ being non-null, so every stage tests these. Entries
 * must come in file order, because slice numbering carries over from entry to entry, and finish()
 * must end the run, since it alone completes both files.
 */
#include "readdata/cram/CramIndexHelper.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "readdata/cram/cram_index.h"

namespace {

// CRAM_INDEX_OUTPUT_FORMAT: bit 1 .crai, bit 2 .bai.
int indexOutputFormat() {
    // The environment is read once per process, so later changes to the variable have no effect.
    // An unknown value leaves format at -1 and is kept in bad, so that each call throws, not just
    // the one that ran the lambda.
    static int format = -1;
    static std::string bad;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* v = getenv("CRAM_INDEX_OUTPUT_FORMAT");
        if (!v || !strcasecmp(v, "BOTH")) format = 3;
        else if (!strcasecmp(v, "CRAI")) format = 1;
        else if (!strcasecmp(v, "BAI")) format = 2;
        else if (!strcasecmp(v, "NONE")) format = 0;
        else bad = v;
    });
    if (format < 0)
        throw InvalidArgument(formatError("Unknown env %s val %s\n", "CRAM_INDEX_OUTPUT_FORMAT", bad.c_str()));
    return format;
}

bool endsWith(const std::string& s, const char* suffix) {
    // The size test must come first: for a shorter string the unsigned subtraction would wrap.
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// An explicit name selects at most one index, by its suffix. Without one, the format bits decide:
// 3 for a.cram gives both a.cram.crai and a.cram.bai.
CramIndexHelper::CramIndexHelper(const std::string& path, int nRef, const char* index) : path_(path), nRef_(nRef) {
    if (index) {
        const std::string x = index;
        if (endsWith(x, ".bai")) bai_ = x;
        else if (endsWith(x, ".crai")) crai_ = x;
        else if (!x.empty()) throw InvalidArgument(formatError("Invalid cram index file name %s\n", x.c_str()));
    } else {
        const int format = indexOutputFormat();
        if (format & 1) crai_ = path + ".crai";
        if (format & 2) bai_ = path + ".bai";
    }
    if (!crai_.empty()) {
        // Written through IOHandle, so that the index of a failed run is discarded with its output.
        errno = 0;
        craiIo_.reset(IOHandle::create(crai_.c_str(), "w"));
        if (!craiIo_)
            throw RuntimeError(formatError("Failed to open file %s, %s\n", crai_.c_str(),
                                           errno ? strerror(errno) : " Out of memory"));
        // Value-initialisation zeroes the allocator fields, which deflateInit2 reads. Window bits
        // of 15 + 16 ask zlib for a gzip wrapper instead of a zlib one.
        zs_.reset(new z_stream());
        if (deflateInit2(zs_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw RuntimeError(formatError("Failed to open file %s, %s\n", crai_.c_str(), " Out of memory"));
    }
    if (!bai_.empty()) {
        index_.reset(new BamIndex(bai_));
        index_->saveFlag = 1;
        // The builder works on a raw pointer to index_, so it has to be destroyed before the
        // index.
        builder_.reset(new BamIndexHelper(index_.get(), nRef));
    }
}

// After a completed finish() both pointers are null and nothing happens here. Otherwise queued
// entries are dropped and the gzip stream gets no trailer, as Z_FINISH was never run; deflateEnd
// is still needed to release zlib's internal state.
CramIndexHelper::~CramIndexHelper() {
    // finish() was not called: the output is being discarded, and its index files with it.
    if (zs_) deflateEnd(zs_.get());
    if (craiIo_) craiIo_->close();
}

void CramIndexHelper::deflateOut(const char* text, size_t n, int mode) {
    z_stream* z = zs_.get();
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
    z->avail_in = unsigned(n);
    unsigned char buf[16384];
    for (;;) {
        z->next_out = buf;
        z->avail_out = sizeof buf;
        const int r = deflate(z, mode);
        const size_t have = sizeof buf - z->avail_out;
        if (have && craiIo_->write(buf, int64_t(have)) != int64_t(have))
            throw RuntimeError(formatError("Failed to write to file %s, %s\n", crai_.c_str(),
                                           strerror(errno ? errno : EIO)));
        // With Z_NO_FLUSH, consumed input is not enough to stop: a completely filled buffer may
        // mean more output is waiting, so another round runs. If nothing was waiting, that round
        // returns Z_BUF_ERROR with an empty buffer and ends here. Z_FINISH loops until
        // Z_STREAM_END.
        if (r == Z_STREAM_END || (mode == Z_NO_FLUSH && z->avail_in == 0 && z->avail_out != 0)) break;
        if (r != Z_OK && r != Z_BUF_ERROR)
            throw RuntimeError(formatError("Failed to write to file %s, %s\n", crai_.c_str(), zError(r)));
    }
}

void CramIndexHelper::add(const IndexEntry& e) {
    pending_.push_back(e);
    if (pending_.size() >= 1024) flush();
}

void CramIndexHelper::flush() {
    std::string text;
    char line[128];
    for (const IndexEntry& e : pending_) {
        if (zs_) {
            // Start becomes 1-based in the text only: start 99 with span 50 is written as 100 and
            // 50, while the .bai builder gets the half-open range 99 to 149.
            snprintf(line, sizeof line, "%d\t%d\t%d\t%ld\t%d\t%d\n", e.refid, e.start + 1, e.span,
                     long(e.containerOffset), e.sliceOffset, e.sliceSize);
            text += line;
        }
        if (builder_) {
            // The previous container, slice and number live in members so that numbering continues
            // across batches.
            const int sliceNo = craiSliceNumber(e.containerOffset, e.sliceOffset, prevContainer_, prevSlice_, sliceNo_);
            // Container offset 1000 with slice number 2 gives 65536002, which cramfd_seek_voffset
            // splits back into the same pair.
            lastOffset_ = (e.containerOffset << 16) + sliceNo;
            if (builder_->add(e.refid, e.start, int64_t(e.start) + e.span, e.refid < 0 ? 4 : 0,
                              uint64_t(lastOffset_)) == -2)
                giveUpBai();
        }
    }
    pending_.clear();
    if (zs_ && !text.empty()) deflateOut(text.data(), text.size(), Z_NO_FLUSH);
}

// Called from inside the flush() loop: with builder_ null, the remaining entries and finish() skip
// the .bai.
void CramIndexHelper::giveUpBai() {
    builder_.reset();
    index_->status = -2;
    index_->save();
    index_.reset();
}

int CramIndexHelper::finish(int64_t, int) {
    flush();
    if (zs_) {
        // Z_FINISH with no input drains what deflate still holds and writes the gzip trailer, so
        // it must precede close().
        deflateOut("", 0, Z_FINISH);
        deflateEnd(zs_.get());
        zs_.reset();
        const int r = craiIo_->close();
        craiIo_.reset();
        if (r < 0)
            throw RuntimeError(formatError("Failed to write to file %s, %s\n", crai_.c_str(), strerror(errno ? errno : EIO)));
    }
    if (builder_) {
        // One past the last slice's virtual offset serves as the end position.
        builder_->finish(lastOffset_ + 1);
        builder_.reset();
        const int r = index_->save();
        index_.reset();
        if (r < 0) throw RuntimeError(formatError("Failed to write to file %s, %s\n", bai_.c_str(), strerror(errno)));
    }
    return 0;
}

int CramIndexHelper::merge_one(const BamIndexBase&, const BlockMap*) {
    throw RuntimeError("CramIndexHelper::merge_one not implemented");
}

int CramIndexHelper::merge(const std::vector<const BamIndexBase*>&, const std::vector<const BlockMap*>&) {
    throw RuntimeError("CramIndexHelper::merge not implemented");
}

void convertCraiToBai(const std::string& crai, const std::string& bai, int nRef) {
    gzFile gz = gzopen(crai.c_str(), "rb");
    if (!gz) throw RuntimeError(formatError("Failed to open file %s, %s\n", crai.c_str(), strerror(errno)));
    BamIndex index(bai);
    index.saveFlag = 1;
    std::unique_ptr<BamIndexHelper> builder(new BamIndexHelper(&index, nRef));
    int64_t prevContainer = 0, last = 0;
    int prevSlice = 0, sliceNo = 0;
    char line[4096];
    while (gzgets(gz, line, sizeof line)) {
        int refid, start, span, slice, size;
        long offset;
        // Lines without six leading numbers are skipped.
        if (sscanf(line, "%d%d%d%ld%d%d", &refid, &start, &span, &offset, &slice, &size) != 6) continue;
        const int64_t start0 = int64_t(start) - 1;
        // Every line counts for the slice numbers: an unmapped slice after mapped ones in the same container
        // would otherwise share the last mapped slice's offset.
        craiSliceNumber(offset, slice, prevContainer, prevSlice, sliceNo);
        last = (int64_t(offset) << 16) + sliceNo;
        if (builder->add(refid, start0, start0 + span, refid < 0 ? 4 : 0, uint64_t(last)) == -2) {
            fprintf(stderr, "Read with refID %d alignments (%u, %u) are out of range for bam index\n", refid,
                    unsigned(start0 + 1), unsigned(start0 + span));
            index.status = -2;
            break;
        }
        // The first unmapped entry is added, then reading stops; later lines are not looked at.
        if (refid < 0) break;
    }
    builder->finish(last + 1);
    builder.reset();
    const int saved = index.save();
    // The save result is held back so that the input is closed before either error is thrown.
    // gzclose also reports a gzip stream that ended midway, which gzgets shows only as a null.
    const int r = gzclose(gz);
    if (r != Z_OK) throw RuntimeError(formatError("Failed to read file %s, %s\n", crai.c_str(), zError(r)));
    if (saved < 0) throw RuntimeError(formatError("Failed to write to file %s, %s\n", bai.c_str(), strerror(errno)));
}
