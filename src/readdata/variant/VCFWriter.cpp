#include "readdata/variant/VCFWriter.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "base/Exception.h"
#include "base/Md5.h"
#include "base/OutputFiles.h"
#include "base/io/BGZFHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/POSIXIOHandle.h"
#include "base/thread_coop.h"
#include "readdata/index/TabixIndex.h"
#include "readdata/index/TidxIndex.h"
#include "readdata/variant/VCFHeader.h"

namespace {

// Header lines that record the command-line history may differ between files that are merged.
const char kCommandLinePrefix[] = "##TessarinCommandLine.";
constexpr size_t kCommandLinePrefixLen = sizeof kCommandLinePrefix - 1;

}  // namespace

bool vcfInfoEnd(std::string_view info, int64_t& end) {
    for (size_t at = 0; at < info.size();) {
        size_t semi = info.find(';', at);
        std::string_view item = info.substr(at, semi == std::string_view::npos ? semi : semi - at);
        if (item.size() > 4 && item.substr(0, 4) == "END=") {
            end = strtoll(std::string(item.substr(4)).c_str(), nullptr, 10);
            return true;
        }
        if (semi == std::string_view::npos) break;
        at = semi + 1;
    }
    return false;
}

VCFWriter::Result::~Result() { delete ci; }

GenomeIndex::Param VCFWriter::defaultParam() {
    GenomeIndex::Param p;
    p.format = "vcf";
    return p;
}

VCFWriter::VCFWriter(const std::string& name, const GenomeIndex::Param& param) : name(name), param(param) {
    cache.output = &output;
    cache.contig = &current;
}

VCFWriter::~VCFWriter() {
    delete current;
    delete output;
    if (!isClone) delete index;
}

// ---- asynchronous index cache ----

int VCFWriter::AsyncIndexCache::setThreadCoop(thread_coop* coop) {
    if (!*output) return 0;
    int r = (*output)->enableAsync(coop, &AsyncIndexCache::callback, this, 0);
    // Refused (a pool without threads), the output no longer uses the pool it had: neither does the index.
    pool = r > 0 ? coop : nullptr;
    return r;
}

void VCFWriter::AsyncIndexCache::callback(void* user, int64_t provisional, int64_t real) {
    AsyncIndexCache* c = static_cast<AsyncIndexCache*>(user);
    // A block is reported once written, and the one being filled also at a sync (at the same offset).
    if (c->copies > 0) {
        const int64_t seq = provisional >> 16;
        if (!c->written.empty() && c->written.back().first == seq)
            c->written.back().second = real >> 16;
        else
            c->written.emplace_back(seq, real >> 16);
    }
    while (!c->queue.empty() && c->queue.front().offset <= provisional) {
        IndexEntry& e = c->queue.front();
        if (e.copy) {
            c->mergeCopy(*e.copy);
            --c->copies;
        } else if (*c->contig) {
            (*c->contig)->add(e.start, e.end, (off_t)(e.offset + real - provisional));
        }
        c->queue.pop_front();
    }
    if (c->copies == 0) c->written.clear();
}

void VCFWriter::AsyncIndexCache::mergeCopy(PendingCopy& copy) {
    // The copies after this one start in its last block or later.
    const int64_t last = copy.map.rbegin()->second >> 16;
    for (auto& kv : copy.map) {
        const int64_t seq = kv.second >> 16;
        auto at = std::lower_bound(written.begin(), written.end(), seq,
                                   [](const std::pair<int64_t, int64_t>& w, int64_t s) { return w.first < s; });
        assert(at != written.end() && at->first == seq && "copied block reported");
        kv.second = (at->second << 16) | (kv.second & 0xffff);
    }
    copy.target->add(*copy.part, copy.map);
    while (!written.empty() && written.front().first < last) written.pop_front();
}

void VCFWriter::AsyncIndexCache::flush() {
    if (queue.empty() || !*output) return;
    if ((*output)->seek(0, 1) >= 0) assert(queue.empty() && "q.empty()");
}

VCFWriter::RecordScope::~RecordScope() { writer->addIndexEntry(start, end); }

int64_t VCFWriter::RecordScope::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int64_t r = IOHandle::vprintf(writer->output, format, ap);
    va_end(ap);
    return r;
}

// ---- opening, cloning, closing ----

void VCFWriter::open(const std::string& file) {
    if (file == "-") {
        assert(!isClone);
        output = new POSIXIOHandle(1, true, false);
        path = file;
        delete index;
        index = new LinearIndex(param);
        return;
    }
    output = opener ? opener->open(file.c_str(), "w") : openMaybeBgzf(file.c_str(), "w");
    if (!output) throw RuntimeError(formatError("%s: Failed to open output file %s\n", name.c_str(), file.c_str()));
    path = file;
    if (!isClone) {
        delete index;
        index = openGenomeIndex(file.c_str(), param);
    }
}

void VCFWriter::initClone(VCFWriter* child) {
    child->opener = output;
    child->index = index;
    child->isClone = true;
}

VCFWriter* VCFWriter::clone() {
    VCFWriter* w = new VCFWriter(name, param);
    initClone(w);
    return w;
}

namespace vcfwriter {

// Saving a tabix index beside the output's close: it needs nothing of the output's last block. Whichever of the
// task and the closing thread claims it first saves it, so that a pool that runs no more tasks delays nothing.
struct IndexSave {
    GenomeIndex* index;
    std::string path;
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::exception_ptr failure;

    void run() {
        if (claimed.exchange(true)) return;
        bool saved = false;
        std::exception_ptr error;
        try {
            saved = index->save(path.c_str());
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        ok = saved;
        failure = error;
        done = true;
        cv.notify_all();
    }
    void wait() {
        run();
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done; });
    }
    // On an error before the wait: a save not yet begun is not begun any more, one under way is waited for.
    void settle() {
        if (!claimed.exchange(true)) return;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done; });
    }
};

}  // namespace vcfwriter

void VCFWriter::close() {
    std::unique_ptr<GenomeIndex> owned;
    std::shared_ptr<vcfwriter::IndexSave> saving;
    struct Settle {
        std::shared_ptr<vcfwriter::IndexSave>& s;
        ~Settle() {
            if (s) s->settle();
        }
    } settle{saving};
    if (output) {
        if (!isClone) merge(nullptr, nullptr);
        // Every entry is in the index now (the last contig is finished): a tabix index, which reads nothing of
        // the output, is saved on the writer's pool while the output's last block is compressed and written.
        if (!isClone && index && cache.pool && dynamic_cast<Tabix*>(index) && OutputFiles::wantsIndex(path)) {
            owned.reset(index);
            index = nullptr;
            saving = std::make_shared<vcfwriter::IndexSave>();
            saving->index = owned.get();
            saving->path = path;
            try {
                (void)thread_coop::submit(cache.pool, [saving] { saving->run(); });
            } catch (...) {
                // Saved below, by this thread.
            }
        }
        const int r = output->close();
        if (saving) saving->wait();
        if (r < 0) {
            std::string message = formatError("%s: Failed to close output file %s, %s\n", name.c_str(), path.c_str(),
                                              output->strerror());
            delete output;
            output = nullptr;
            throw RuntimeError(message);
        }
        delete output;
        output = nullptr;
    }
    // A clone whose piece was never ended has nothing to hand on.
    delete current;
    current = nullptr;
    if (saving) {
        if (saving->failure) std::rethrow_exception(saving->failure);
        if (!saving->ok)
            throw RuntimeError(formatError("%s: failed to save index for file %s\n", name.c_str(), path.c_str()));
    }
    if (!isClone && index) {
        owned.reset(index);
        index = nullptr;
        // Outputs that are not regular files (a pipe, /dev/null) get no index beside them.
        if (OutputFiles::wantsIndex(path) && !owned->save(path.c_str()))
            throw RuntimeError(formatError("%s: failed to save index for file %s\n", name.c_str(), path.c_str()));
    }
}

int VCFWriter::setThreadCoop(thread_coop* pool) { return cache.setThreadCoop(pool); }

void VCFWriter::writeHeader(const VCFHeader& header) {
    VCFHeader copy(header);
    copy.write(output);
    if (output->error())
        throw RuntimeError(formatError("%s: Failed to write vcf header to file %s, %s\n", name.c_str(), path.c_str(),
                                       output->strerror()));
}

// ---- contigs and records ----

void VCFWriter::beginContig(const char* contig) {
    assert(!current);
    current = index->newContigIndex(contig);
    current->reset(output->seek(0, 1));
}

void VCFWriter::addIndexEntry(uint32_t start, uint32_t end) {
    if (!current) return;
    if (cache.pool)
        cache.queue.push_back(IndexEntry{start, end, output->writeOffset()});
    else
        current->add(start, end, (off_t)output->seek(0, 1));
}

void VCFWriter::endContig(Result& result) {
    cache.flush();
    if (current) current->finish();
    delete result.ci;
    result.ci = current;
    current = nullptr;
}

void VCFWriter::finishCurrent() {
    if (!current) return;
    cache.flush();
    if (current->count > 0 || isPartial()) {
        current->finish();
        index->addContigIndex(current);
    } else {
        delete current;
    }
    current = nullptr;
}

void VCFWriter::writeFailed() {
    throw RuntimeError(
        formatError("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), output->strerror()));
}

// ---- merging ----

void VCFWriter::copy(IOHandle* stream, GenomeIndex::ContigIndex* ci) {
    // A piece's index that mergeTempFile hands over waits in the queue behind the entries queued before it, with
    // the offsets of its map provisional until its blocks are written: the blocks the copy fills are compressed
    // on the pool while the next pieces are copied. Otherwise the entries still queued, which precede the
    // copied ones, reach the index first.
    auto* bgzf = cache.pool && handedOver && handedOver->ci == ci ? dynamic_cast<BGZFHandle*>(output) : nullptr;
    if (bgzf)
        ++cache.copies;
    else
        cache.flush();
    BlockMap map;
    const int r = bgzf ? bgzf->copyFromProvisional(stream, ci->startOffset, ci->endOffset, &map)
                       : output->copyFrom(stream, ci->startOffset, ci->endOffset, &map);
    if (r == -1) throw RuntimeError(formatError("%s: Incompatible temp file format\n", name.c_str()));
    if (r == -2)
        throw RuntimeError(formatError("%s: Failed to read from temp file, %s\n", name.c_str(), stream->strerror()));
    if (r < 0) writeFailed();
    if (!bgzf) {
        current->add(*ci, map);
        return;
    }
    if (map.empty()) {
        --cache.copies;
        cache.flush();
        current->add(*ci, map);
        return;
    }
    auto pending = std::make_unique<PendingCopy>();
    pending->target = current;
    pending->part.reset(ci);
    handedOver->ci = nullptr;
    const int64_t last = map.rbegin()->second;
    pending->map.swap(map);
    cache.queue.push_back(IndexEntry{0, 0, last, std::move(pending)});
}

void VCFWriter::merge(Result* result, IOHandle* stream) {
    GenomeIndex::ContigIndex* ci = result ? result->ci : nullptr;
    if (!ci) {
        finishCurrent();
        return;
    }
    if (!current || current->name != ci->name) {
        finishCurrent();
        checkOrder(ci->name, path);
        current = index->newContigIndex(ci->name.c_str());
        current->reset(output->seek(0, 1));
    }
    if (ci->count > 0) copy(stream, ci);
}

void VCFWriter::mergeTempFile(Result* result, const std::string& file) {
    IOHandle* in = output->open(file.c_str(), "r");
    if (!in)
        throw RuntimeError(formatError("%s: Failed to open temp file %s, %s\n", name.c_str(), file.c_str(),
                                       strerror(errno)));
    std::unique_ptr<IOHandle> owned(in);
    struct HandOver {
        Result*& to;
        ~HandOver() { to = nullptr; }
    } handOver{handedOver};
    handedOver = result;
    merge(result, in);
}

void VCFWriter::checkOrder(const std::string& contig, const std::string& file) {
    auto it = index->contigMap.find(contig);
    if (it != index->contigMap.end() && it->second && it->second != current)
        throw RuntimeError(formatError("%s: Input file %s out of order\n", name.c_str(), file.c_str()));
}

GenomeIndex* VCFWriter::loadForMerge(const std::string& file, bool skipEmpty) {
    std::unique_ptr<GenomeIndex> loaded(index->clone());
    if (!loaded->load(file.c_str()))
        throw RuntimeError(formatError("%s: Failed to load index for file %s\n", name.c_str(), file.c_str()));
    if (loaded->recordCount == 0 && skipEmpty) return nullptr;
    if (index->recordCount == 0 && loaded->recordCount != 0) {
        // The output index takes the kind of the first merged file with records.
        GenomeIndex* fresh = loaded->clone();
        if (!index->contigs.empty()) fresh->setContigs(index->contigs);
        for (const auto& kv : index->contigMap)
            if (kv.second) fresh->addContigIndex(fresh->newContigIndex(kv.first.c_str()));
        if (current && current->count == 0) {
            delete current;
            current = nullptr;
        }
        if (!current) {
            delete index;
            index = fresh;
        } else {
            delete fresh;  // a contig in progress keeps the index kind it was started with
        }
    }
    return loaded.release();
}

void VCFWriter::mergeHeader(IOHandle* in, const std::string& file, bool wasEmpty, bool stopAtFgqb) {
    Md5 md;
    char buf[1024];
    bool lineStart = true;
    bool hashing = true;
    int64_t mark = in->tell();
    for (;;) {
        const int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0)
            throw RuntimeError(formatError("%s: Failed to read from file %s, %s\n", name.c_str(), file.c_str(),
                                           in->strerror()));
        if (n == 0) break;
        if (lineStart) {
            if (buf[0] != '#' || (stopAtFgqb && n >= 6 && memcmp(buf, "#FGQB\t", 6) == 0)) {
                in->seek(mark, 0);
                break;
            }
            hashing = !((size_t)n >= kCommandLinePrefixLen && memcmp(buf, kCommandLinePrefix, kCommandLinePrefixLen) == 0);
        }
        if (wasEmpty && output->write(buf, n) != n) writeFailed();
        if (hashing) md.update(buf, (size_t)n);
        lineStart = buf[n - 1] == '\n';
        if (lineStart) mark = in->tell();
    }
    uint8_t digest[16];
    md.final(digest);
    std::vector<unsigned char> d(digest, digest + 16);
    if (headerDigest.empty())
        headerDigest = std::move(d);
    else if (headerDigest != d)
        throw RuntimeError(formatError("%s: Inconsistent header in file %s\n", name.c_str(), file.c_str()));
}

void VCFWriter::merge(const std::string& file) {
    const bool wasEmpty = output->seek(0, 1) == 0;
    std::unique_ptr<GenomeIndex> loaded(loadForMerge(file, true));
    if (!loaded) return;
    IOHandle* opened = output->open(file.c_str(), "r");
    if (!opened) throw RuntimeError(formatError("%s: Failed to open file %s\n", name.c_str(), file.c_str()));
    std::unique_ptr<IOHandle> in(opened);
    mergeHeader(in.get(), file, wasEmpty, false);
    const std::vector<Contig> contigs = loaded->contigs;
    for (const Contig& c : contigs) {
        GenomeIndex::ContigIndex* ci = loaded->getContigIndex(c.name);
        if (!ci) continue;
        if (ci->count > 0) {
            try {
                if (!current || current->name != ci->name) checkOrder(ci->name, file);
                Result r;
                r.ci = ci;
                struct Release {
                    Result& r;
                    ~Release() { r.ci = nullptr; }
                } release{r};
                merge(&r, in.get());
            } catch (...) {
                loaded->releaseContigIndex(ci);
                throw;
            }
        }
        loaded->releaseContigIndex(ci);
    }
}
