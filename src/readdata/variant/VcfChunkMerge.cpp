/*
 * Merges sorted ranges of VCF lines in two levels. mergeVcfChunks opens a handle per chunk, deals
 * the handles in slices to asynchronous streams, and merges the streams through a heap in the
 * calling thread, copying each line unchanged and adding its index entry. VcfLineRecordHelper
 * makes such chunks: it copies lines into memory blocks and, when they reach its limit, sorts
 * them, appends them to a temporary file and notes their start and end positions in its chunk map.
 * That map is complete only after close(), which writes the last batch.
 */
#include "readdata/variant/VcfChunkMerge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <queue>

#include "base/TempFiles.h"
#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "base/Timer.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

namespace {

const int32_t kMinBlock = 1048576;

// Ends the writer's current contig and registers its index, also when it holds no entry (so that every contig
// met is begun and ended in the index, records written or not).
void endContig(VCFWriter& writer) {
    VCFWriter::Result result;
    writer.endContig(result);
    if (result.ci) {
        writer.getIndex()->addContigIndex(result.ci);
        result.ci = nullptr;
    }
}

}  // namespace

bool vcfMergeSkipWrite() {
    // Only the presence of the variable counts, so VcfMergeSkipWrite=0 also turns writing off.
    static const bool skip = getenv("VcfMergeSkipWrite") != nullptr;
    return skip;
}

long vcfMergeOneFilePerWorker() {
    static const long value = [] {
        const char* text = getenv("vcf_merge_one_file_per_worker");
        // Unset gives 1. Text that does not start with a number gives 0 from strtol, which selects
        // one file per sort.
        return text ? strtol(text, nullptr, 10) : 1L;
    }();
    return value;
}

int vcfMergeStreamCount(int threads) {
    // 3 threads give 1 stream, 4 give 2 and 9 give 4.
    return threads > 3 ? threads / 2 : 1;
}

void readVcfHeader(const char* path, VCFHeader& header) {
    std::unique_ptr<IOHandle> in(openMaybeBgzf(path, "r"));
    if (!in) throw RuntimeError(formatError("Failed to open file %s: %s", path, strerror(errno)));
    (void)header.read(in.get());
    if (in->error()) throw RuntimeError(formatError("Failed to read file %s: %s", path, in->strerror()));
}

void mergeVcfChunks(const std::string& name, const std::vector<Contig>& contigs, const VcfChunkMap& chunks,
                    const char* output, const VCFHeader* header, int threads, thread_coop* pool) {
    // Destruction runs bottom-up: cursors, then the streams (joining their producers), then the handles.
    std::vector<std::unique_ptr<VcfHandle>> files;
    std::vector<std::unique_ptr<VcfHandle>> chunkHandles;
    std::vector<VcfHandle*> fileOf;  // per chunk handle, the handle of its file
    for (const auto& [path, list] : chunks) {
        // Tested before writer.open, so a clash is refused while the input is still untouched.
        if (path == output) {
            throw RuntimeError(formatError("%s: Output %s is also an input of the merge", name.c_str(), output));
        }
        // No record is read through this handle: it is cloned for each chunk and collects the
        // chunks' skip counts at the end.
        files.emplace_back(new VcfHandle(name, &contigs, path.c_str()));
        for (const auto& [start, end] : list) {
            std::unique_ptr<VcfHandle> h(files.back()->clone());
            h->start = start;
            // UINT64_MAX becomes -1 here, and FetchState::fill applies a limit only when end is
            // above 0, so such a chunk runs to the end of the file.
            h->end = static_cast<int64_t>(end);
            if (h->stream->seek(static_cast<int64_t>(start), 0) < 0) {
                throw RuntimeError(formatError("%s: %s", name.c_str(), h->stream->strerror()));
            }
            chunkHandles.push_back(std::move(h));
            fileOf.push_back(files.back().get());
        }
    }

    VCFWriter writer(name, VCFWriter::defaultParam());
    writer.open(output);
    if (pool) writer.setThreadCoop(pool);
    writer.getIndex()->setContigs(contigs);
    if (header) {
        writer.writeHeader(*header);
    } else if (!chunks.empty()) {
        VCFHeader first;
        // The map is ordered by path, so this is the path that sorts first, not the one added
        // first.
        readVcfHeader(chunks.begin()->first.c_str(), first);
        writer.writeHeader(first);
    }

    std::vector<std::unique_ptr<AsyncAggregateVcfRecordStream>> streams;
    const int n = static_cast<int>(chunkHandles.size());
    if (n > 0) {
        const int count = vcfMergeStreamCount(threads);
        // Rounds n / count up, so at most count streams are built: 10 chunks for 4 streams give
        // slices of 3, 3, 3 and 1, while 5 chunks give 2, 2 and 1, one stream fewer.
        const int per = (n - 1) / count + 1;
        for (int first = 0; first < n; first += per) {
            std::unique_ptr<AggregateVcfRecordStream> aggregate(new AggregateVcfRecordStream());
            for (int i = first; i < std::min(n, first + per); ++i) {
                // add() already reads the first batch of the chunk in this thread, so a corrupt
                // first batch throws here. The state borrows the handle, which chunkHandles must
                // keep alive until the streams are gone.
                aggregate->add(std::make_shared<VcfHandle::FetchState>(chunkHandles[i].get()));
            }
            std::unique_ptr<AsyncAggregateVcfRecordStream> async(new AsyncAggregateVcfRecordStream());
            async->setSource(aggregate.release(), true);
            // From here on the producer thread uses the aggregate and its handles; this thread
            // must leave them alone until the stream is destroyed.
            async->start();
            streams.push_back(std::move(async));
        }
    }
    std::vector<std::unique_ptr<VcfRecordStream::FetchState>> cursors;
    std::priority_queue<VcfRecordStream::iterator, std::deque<VcfRecordStream::iterator>,
                        vcf_record_stream_iterator_cmp>
        queue;
    for (auto& s : streams) {
        // The heap entries refer to these cursors. Each is allocated separately, so growth of the
        // vector does not move it.
        cursors.emplace_back(new VcfRecordStream::FetchState(s.get()));
        if (cursors.back()->fetch()) {
            queue.push(cursors.back().get());
        } else {
            cursors.back()->clear();
        }
    }

    const bool skipWrite = vcfMergeSkipWrite();
    int currentContig = -1;
    IOHandle* out = writer.getOutput();
    while (!queue.empty()) {
        VcfRecordStream::iterator top = queue.top();
        // Valid only until top->next(), which puts the stream's next record in the same place.
        const VcfLineRecord& r = *top->current;
        // Records arrive ordered by contig number, so each contig with records is begun once. This
        // also runs when writing is skipped.
        if (r.contig != currentContig) {
            if (currentContig >= 0) endContig(writer);
            writer.beginContig(contigs[r.contig].name);
            currentContig = r.contig;
        }
        if (!skipWrite) {
            if (out->write(r.text, r.length) != r.length) {
                throw RuntimeError(
                    formatError("%s: Failed to write to file %s: %s\n", name.c_str(), output, out->strerror()));
            }
            // POS is 1-based, the index interval 0-based and half-open: POS 100 with span 3 gives
            // [99, 102). POS 0 would give -1, hence the clamping to 0 before the unsigned cast.
            const int64_t begin = static_cast<int64_t>(r.position) - 1;
            writer.addIndexEntry(static_cast<uint32_t>(std::max<int64_t>(begin, 0)),
                                 static_cast<uint32_t>(std::max<int64_t>(begin + r.span, 0)));
        }
        // The entry leaves the heap before its cursor moves on, because next() changes the key by
        // which the heap is ordered.
        queue.pop();
        top->next();
        if (top->current) queue.push(top);
    }
    cursors.clear();
    // The producers count skipped lines in the chunk handles, so their threads must have ended
    // before the counts are read below.
    streams.clear();
    // Skipped lines are reported once per file rather than once per chunk.
    for (size_t i = 0; i < chunkHandles.size(); ++i) {
        fileOf[i]->skippedLines += chunkHandles[i]->skippedLines;
        fileOf[i]->skippedHeaderLines += chunkHandles[i]->skippedHeaderLines;
        // A handle logs its counts when destroyed; zeroed clones stay silent and the file's handle
        // reports the sum.
        chunkHandles[i]->skippedLines = chunkHandles[i]->skippedHeaderLines = 0;
    }
    if (currentContig >= 0) endContig(writer);
    writer.close();
}

void mergeVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& paths,
                   const char* output, const VCFHeader* header, int threads, thread_coop* pool) {
    VcfChunkMap chunks;
    // A path listed twice gets two chunks, and its records then appear twice in the output.
    for (const std::string& p : paths) chunks[p].emplace_back(0, UINT64_MAX);
    mergeVcfChunks(name, contigs, chunks, output, header, threads, pool);
}

// ---------------------------------------------------------------------------------------------------------------
// VcfLineRecordHelper

VcfLineRecordHelper::VcfLineRecordHelper(const std::string& name, const std::string& outputName,
                                         const std::string& tempDir, long memoryLimit)
    : name(name), outputName(outputName), tempDir(tempDir), memoryLimit(memoryLimit) {}

VcfLineRecordHelper::~VcfLineRecordHelper() {
    freeBlocks();
    delete stream;
}

void VcfLineRecordHelper::freeBlocks() {
    for (char* b : blocks_) free(b);
    blocks_.clear();
    records.clear();
    bytes = 0;
    blockCursor_ = nullptr;
    blockUsed_ = 0;
    blockSize_ = 0;
}

void VcfLineRecordHelper::add(int contig, int position, const char* text, int length) {
    // A line never spans blocks; the tail of the old block stays unused. With 1048570 bytes used,
    // a 10-byte line needs 1048581, more than 1048576, and starts a new block. The 64-bit sum
    // cannot overflow.
    if (!blockCursor_ || static_cast<int64_t>(blockUsed_) + length + 1 > blockSize_) {
        int32_t size = std::max(length + 1, kMinBlock);
        char* block = static_cast<char*>(malloc(size));
        if (!block) throw std::bad_alloc();
        blocks_.push_back(block);
        blockCursor_ = block;
        blockSize_ = size;
        blockUsed_ = 0;
    }
    char* copy = blockCursor_;
    memcpy(copy, text, length);
    // operator< breaks ties with strcmp, which needs this zero byte.
    copy[length] = '\0';
    blockCursor_ += length + 1;
    blockUsed_ += length + 1;
    bytes += length + 1;
    VcfLineRecord r;
    r.contig = contig;
    r.position = position;
    r.length = length;
    // A placeholder: sort() writes only the text, and the span is worked out again when the chunk
    // is read back.
    r.span = 1;
    r.text = copy;
    records.push_back(r);
    // With a limit of 100, lines of 40 bytes count 41 each, so the third one (123) triggers the
    // sort.
    if (bytes >= memoryLimit) sort();
}

void VcfLineRecordHelper::sort() {
    // An empty batch creates neither a file nor a chunk entry.
    if (records.empty()) return;
    if (!stream) {
        if (tempDir.empty()) {
            throw RuntimeError(formatError("%s: No temporary directory for the chunk file of %s", name.c_str(),
                                           outputName.c_str()));
        }
        currentPath = makeTempFile(tempDir, outputName, 0);
        stream = openMaybeBgzf(currentPath.c_str(), "w");
        if (!stream) {
            throw RuntimeError(
                formatError("%s: Cannot not open file %s, %s", name.c_str(), currentPath.c_str(), strerror(errno)));
        }
    }
    {
        ScopedTimer timer(getTimer("VcfLineRecordHelper::sort"));
        std::sort(records.begin(), records.end());
    }
    for (const VcfLineRecord& r : records) (void)stream->write(r.text, r.length);
    stream->flush();
    uint64_t end = static_cast<uint64_t>(stream->tell());
    chunks[currentPath].emplace_back(chunkStart, end);
    // Chunks of one file adjoin: the next batch starts where this one ended.
    chunkStart = end;
    if (vcfMergeOneFilePerWorker() == 0) {
        int rc = stream->close();
        IOHandle* s = stream;
        // Detached before any throw, so the destructor cannot delete the stream again. With stream
        // null and chunkStart 0, the next batch opens a new file and starts at its beginning.
        stream = nullptr;
        chunkStart = 0;
        if (rc != 0) {
            std::string error = s->strerror();
            delete s;
            freeBlocks();
            throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), currentPath.c_str(),
                                           error.c_str()));
        }
        delete s;
    }
    freeBlocks();
}

void VcfLineRecordHelper::close() {
    sort();
    // Null when no line was ever added, or when sort() already closed the file of each batch.
    if (!stream) return;
    int rc = stream->close();
    std::string error = rc != 0 ? stream->strerror() : "";
    delete stream;
    stream = nullptr;
    if (rc != 0) {
        throw RuntimeError(
            formatError("%s: Failed to write to file %s: %s\n", name.c_str(), currentPath.c_str(), error.c_str()));
    }
}
