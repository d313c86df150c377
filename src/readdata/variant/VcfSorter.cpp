/*
 * Sorts VCF data lines from any number of inputs into one output through temporary files. Contigs
 * are split into groups of neighbours, and addLines spreads incoming lines, still unsorted, over
 * run files per group. mergeGroups then has sortGroup sort each run in memory and merge the
 * group's runs into one group file, in the calling thread or on a pool, while appendGroup adds the
 * group files to the output in group order. A non-empty groups vector means that a merge is still
 * due; merge and discard both empty it, so lines must be added before either.
 */
#include "readdata/variant/VcfSorter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <unistd.h>

#include "base/TempFiles.h"
#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "base/Logger.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFIndexer.h"
#include "readdata/variant/VCFWriter.h"
#include "readdata/variant/VcfChunkMerge.h"
#include "readdata/variant/VcfRecordStream.h"

namespace {

Logger logger("VcfSorter");

// The group sort's own copy of the line limit, read by the same rule as the record streams'.
int32_t groupMaxLen() {
    // Initialised once even when several pool threads sort groups at the same time; later changes
    // to the environment have no effect.
    static const int32_t value = parseVcfMaxLen(getenv("VCF_MAX_LEN"));
    return value;
}

// An empty path stands for a file that was not created. unlink's result is ignored, so removing
// the same path twice does no harm, and the overlapping cleanups below rely on that.
void removeQuietly(const std::string& path) {
    if (!path.empty()) unlink(path.c_str());
}

// Owns the buffer that getdelim allocates and regrows, so it is freed on every way out, exceptions
// included.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { free(data); }
};

struct Blocks {
    std::vector<char*> list;
    ~Blocks() { clear(); }
    void clear() {
        for (char* b : list) free(b);
        list.clear();
    }
};

// Refers to the caller's variable rather than copying it: code that closes the file itself first
// sets that variable to null, which turns this closer into a no-op.
struct FileCloser {
    FILE*& f;
    ~FileCloser() {
        if (f) fclose(f);
        f = nullptr;
    }
};

}  // namespace

VcfSorter::VcfSorter(const std::string& name, const std::vector<Contig>* contigs, const std::string& output,
                     int linesPerRun, int groupCount)
    : name(name), contigs(contigs), output(output), linesPerRun(linesPerRun) {
    const int n = static_cast<int>(contigs->size());
    for (int i = 0; i < n; ++i) contigIndex[(*contigs)[i].name] = i;
    const int g = std::max(groupCount, 1);
    // The first r groups take one contig more than the others. With 25 contigs and 10 groups, q is
    // 2 and r is 5: groups 0 to 4 get three contigs, groups 5 to 9 get two. With 256 groups, q is
    // 0 and groups 25 to 255 stay empty. Each group is a contiguous range in contig order, which
    // is why joining the sorted groups in order gives a sorted whole.
    const int q = n / g, r = n % g;
    contigGroup.resize(n);
    int contig = 0;
    for (int group = 0; group < g; ++group) {
        const int take = group < r ? q + 1 : q;
        for (int k = 0; k < take; ++k) contigGroup[contig++] = group;
    }
    groups.resize(g);
}

VcfSorter::~VcfSorter() {
    // Does the merge if neither merge nor discard has run yet. Callers that need to see a failure
    // must call merge or close themselves.
    if (!groups.empty()) {
        try {
            merge();
        } catch (const std::exception& e) {
            // A destructor cannot raise: the failure is reported, and the temporary files do not outlive it.
            logger.error("%s: Failed to sort into %s: %s", name.c_str(), output.c_str(), e.what());
            discard();
        }
    }
    delete header;
}

void VcfSorter::setHeader(const VCFHeader& h) {
    // Copied before the old header is deleted, so a copy that throws leaves the old one in place,
    // and passing the sorter's own header works too.
    VCFHeader* copy = new VCFHeader(h);
    delete header;
    header = copy;
}

void VcfSorter::addLines(FILE* in) {
    LineBuffer line;
    ssize_t n;
    while ((n = getdelim(&line.data, &line.capacity, '\n', in)) > 0) {
        const char* text = line.data;
        // Header lines of the inputs are dropped here; the output's header comes from setHeader.
        if (text[0] == '#') continue;
        const char* tab = static_cast<const char*>(memchr(text, '\t', n));
        // A blank line ends up here as well, since it holds no tab.
        if (!tab) {
            ++skippedBadLines;
            continue;
        }
        auto it = contigIndex.find(std::string_view(text, tab - text));
        if (it == contigIndex.end()) {
            ++skippedContigLines;
            continue;
        }
        std::vector<Run>& runs = groups[contigGroup[it->second]];
        const int group = contigGroup[it->second];
        if (runs.empty()) runs.emplace_back();
        if (runs.back().lines >= linesPerRun) {
            Run& full = runs.back();
            if (full.file) {
                FILE* f = full.file;
                // Cleared before fclose, because a stream must not be closed again after a failed
                // fclose, and discard closes whatever is still set.
                full.file = nullptr;
                if (fclose(f) != 0) {
                    throw RuntimeError(formatError("%s: Failed to close file %s: %s\n", name.c_str(),
                                                   full.path.c_str(), strerror(errno)));
                }
            }
            runs.emplace_back();
        }
        // Taken only after a possible emplace_back, which may move the runs and invalidate earlier
        // references.
        Run& run = runs.back();
        if (!run.file) {
            if (tempDir.empty()) {
                throw RuntimeError(formatError("%s: No temporary directory for the run files of %s", name.c_str(),
                                               output.c_str()));
            }
            char stem[4096];
            snprintf(stem, sizeof stem, "%s_tmp_%d_%d", output.c_str(), group, static_cast<int>(runs.size() - 1));
            // The path is stored in the run before the file is opened, so discard can remove the
            // file even when fopen fails.
            run.path = makeTempFile(tempDir, stem, 0);
            run.file = fopen(run.path.c_str(), "w");
            if (!run.file) {
                throw RuntimeError(formatError("%s: Cannot not open file %s, %s", name.c_str(), run.path.c_str(),
                                               strerror(errno)));
            }
        }
        const bool newline = line.data[n - 1] == '\n';
        // A last line without its newline must not run into the line appended after it.
        if (fwrite(line.data, 1, n, run.file) != static_cast<size_t>(n) || (!newline && fputc('\n', run.file) == EOF)) {
            throw RuntimeError(
                formatError("%s: Failed to write to file %s: %s\n", name.c_str(), run.path.c_str(), strerror(errno)));
        }
        ++run.lines;
    }
}

namespace {

// A stdio stream over a byte stream, so that compressed inputs reach addLines as text (the header of the same
// file is read through the BGZF layer; its lines must not be taken for undecodable data).
ssize_t cookieRead(void* cookie, char* buffer, size_t size) {
    int64_t n = static_cast<IOHandle*>(cookie)->read(buffer, static_cast<int64_t>(size));
    // Reported as a stream error rather than as an end of file, so that addFile's ferror check
    // catches a broken input instead of accepting a shortened one.
    if (n < 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int cookieClose(void* cookie) {
    // The FILE owns the byte stream: fclose on it ends up here.
    delete static_cast<IOHandle*>(cookie);
    return 0;
}

FILE* openInput(const char* path) {
    const size_t len = strlen(path);
    // The length test keeps path + len - 3 inside the string for very short names.
    if (len < 3 || strcmp(path + len - 3, ".gz") != 0) return fopen(path, "r");
    IOHandle* in = openMaybeBgzf(path, "r");
    if (!in) return nullptr;
    cookie_io_functions_t io = {cookieRead, nullptr, nullptr, cookieClose};
    FILE* f = fopencookie(in, "r", io);
    // Without a FILE there is no close callback to delete the byte stream.
    if (!f) delete in;
    return f;
}

}  // namespace

void VcfSorter::addFile(const char* path) {
    FILE* f = openInput(path);
    if (!f) throw RuntimeError(formatError("%s: Cannot not open file %s, %s", name.c_str(), path, strerror(errno)));
    FileCloser closer{f};
    addLines(f);
    if (ferror(f)) throw RuntimeError(formatError("%s: Failed to read file %s", name.c_str(), path));
}

void VcfSorter::discard() {
    for (std::vector<Run>& runs : groups) {
        for (Run& run : runs) {
            if (run.file) fclose(run.file);
            run.file = nullptr;
            removeQuietly(run.path);
        }
    }
    // Leaves nothing for the destructor to merge.
    groups.clear();
}

// Changes only its own Data and its own group's files, and reads the remaining members, so
// different groups can be sorted at once as long as no lines are being added.
void VcfSorter::sortGroup(Data* data) {
    data->path = makeTempFile(tempDir, output + "_tmp_" + std::to_string(data->group), 0);
    const int32_t max = groupMaxLen();
    std::vector<std::string> sorted;
    for (Run& run : groups[data->group]) {
        FILE* f = fopen(run.path.c_str(), "r");
        if (!f) {
            throw InvalidArgument(
                formatError("%s: Cannot not open file %s, %s", name.c_str(), run.path.c_str(), strerror(errno)));
        }
        FileCloser closer{f};
        // Holds the text that the records point into, so it must live until the run is written
        // back. It is scoped to one run, which bounds memory to about one run's text per task.
        Blocks blocks;
        std::vector<VcfLineRecord> records;
        records.reserve(run.lines);
        char* block = nullptr;
        int64_t used = 0;
        LineBuffer line;
        ssize_t n;
        while ((n = getdelim(&line.data, &line.capacity, '\n', f)) > 0) {
            if (line.data[0] == '#') continue;
            // The extra byte is the terminating zero. With a limit of 1,048,576, a line of
            // 1,048,575 bytes including its newline still fits.
            if (n + 1 > max) {
                throw RuntimeError(formatError("%s: %s is corrupted", name.c_str(), run.path.c_str()));
            }
            // The check above guarantees that a line fits into a fresh block. Full blocks stay
            // allocated, since earlier records point into them.
            if (!block || used + n + 1 > max) {
                block = static_cast<char*>(malloc(max));
                if (!block) throw std::bad_alloc();
                blocks.list.push_back(block);
                used = 0;
            }
            char* text = block + used;
            memcpy(text, line.data, n);
            text[n] = '\0';
            const char* tab = static_cast<const char*>(memchr(text, '\t', n));
            if (!tab) throw RuntimeError(formatError("%s: %s is corrupted", name.c_str(), run.path.c_str()));
            auto it = contigIndex.find(std::string_view(text, tab - text));
            if (it == contigIndex.end()) continue;
            // Advanced only once the line is kept; the bytes of a skipped line are overwritten by
            // the next one.
            used += n + 1;
            VcfLineRecord r;
            r.contig = it->second;
            r.position = static_cast<int32_t>(strtol(tab + 1, nullptr, 10));
            r.length = static_cast<int32_t>(n);
            // The span plays no part in the record order, so it is not worked out here.
            r.span = 1;
            r.text = text;
            records.push_back(r);
        }
        if (ferror(f)) {
            throw RuntimeError(formatError("%s: %s: %s", name.c_str(), run.path.c_str(), strerror(errno)));
        }
        fclose(f);
        // Nulled so that the closer does not close it again. The whole run is in memory now, so
        // the same path can be truncated and rewritten in sorted order.
        f = nullptr;
        std::sort(records.begin(), records.end());
        FILE* w = fopen(run.path.c_str(), "w");
        if (!w) {
            throw InvalidArgument(
                formatError("%s: Cannot not open file %s, %s", name.c_str(), run.path.c_str(), strerror(errno)));
        }
        FileCloser wcloser{w};
        for (const VcfLineRecord& r : records) {
            if (fwrite(r.text, 1, r.length, w) != static_cast<size_t>(r.length)) {
                throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", name.c_str(), run.path.c_str(),
                                               strerror(errno)));
            }
        }
        FILE* done = w;
        // Closed by hand because buffered data may fail to reach the disk only at fclose, and the
        // closer would drop that error.
        w = nullptr;
        if (fclose(done) != 0) {
            throw RuntimeError(
                formatError("%s: Failed to close file %s: %s\n", name.c_str(), run.path.c_str(), strerror(errno)));
        }
        sorted.push_back(run.path);
        data->count += run.lines;
    }
    if (data->count > 0) mergeVcfFiles(name, *contigs, sorted, data->path.c_str(), nullptr, 0, nullptr);
    // Reached only after a successful merge; after an exception the run files are left for
    // discard.
    for (Run& run : groups[data->group]) removeQuietly(run.path);
}

// Runs in the thread that called merge, one group at a time, since the groups share one writer.
// The group file is removed on every way out, also when the writer throws.
void VcfSorter::appendGroup(VCFWriter& writer, Data* data) {
    struct Cleanup {
        const std::string& path;
        ~Cleanup() {
            if (path.empty()) return;
            removeQuietly(path);
            removeQuietly(path + ".idx");
        }
    } cleanup{data->path};
    if (data->count <= 0) return;
    const bool gz = output.size() >= 3 && output.compare(output.size() - 3, 3, ".gz") == 0;
    if (!gz) {
        writer.merge(data->path);
        return;
    }
    const std::string copy = data->path + ".gz";
    struct CopyCleanup {
        const std::string& path;
        ~CopyCleanup() {
            removeQuietly(path);
            removeQuietly(path + ".tbi");
        }
    } copyCleanup{copy};
    // A compressed output is fed from a .gz copy of the group file, which is removed together with
    // its index when this method ends.
    VCFIndexer(name, nullptr).indexVcf(data->path.c_str(), copy.c_str());
    writer.merge(copy);
}

void VcfSorter::merge() {
    ScopedTimer timer(getTimer("vcfmerge"));
    try {
        mergeGroups();
    } catch (...) {
        // Removes the run files and empties groups, so the destructor does not start the failed
        // merge a second time.
        discard();
        throw;
    }
}

void VcfSorter::mergeGroups() {
    if (tempDir.empty()) {
        throw RuntimeError(formatError("%s: No temporary directory for the run files of %s", name.c_str(),
                                       output.c_str()));
    }
    if (skippedContigLines > 0) {
        logger.warn("%s: %lld lines on contigs not in the reference were skipped", name.c_str(),
                    static_cast<long long>(skippedContigLines));
    }
    if (skippedBadLines > 0) {
        logger.warn("%s: %lld lines without a tab were skipped", name.c_str(), static_cast<long long>(skippedBadLines));
    }
    VCFWriter writer(name, VCFWriter::defaultParam());
    writer.open(output);
    writer.getIndex()->setContigs(*contigs);
    if (header) writer.writeHeader(*header);
    // Every run must be closed before sorting starts: sortGroup reopens the files by path and
    // would miss lines still held in a stdio buffer.
    for (std::vector<Run>& runs : groups) {
        for (Run& run : runs) {
            if (!run.file) continue;
            FILE* f = run.file;
            run.file = nullptr;
            if (fclose(f) != 0) {
                throw RuntimeError(formatError("Failed to close file %s: %s\n", run.path.c_str(), strerror(errno)));
            }
        }
    }
    const int g = static_cast<int>(groups.size());
    // Held by pointer so that each Data keeps its address while the vector grows; tasks and
    // cleanups refer to it.
    std::vector<std::unique_ptr<Data>> data;
    for (int i = 0; i < g; ++i) {
        data.emplace_back(new Data());
        data.back()->group = i;
    }
    auto removeGroupFiles = [&] {
        for (auto& d : data) {
            if (d->path.empty()) continue;
            removeQuietly(d->path);
            removeQuietly(d->path + ".idx");
        }
    };
    if (pool) {
        std::vector<std::future<void>> futures;
        for (int i = 0; i < g; ++i) {
            if (groups[i].empty()) {
                // An empty future keeps futures[i] lined up with group i.
                futures.emplace_back();  // nothing to sort: no group file either
                continue;
            }
            Data* d = data[i].get();
            futures.push_back(thread_coop::submit(pool, [this, d] { sortGroup(d); }));
        }
        try {
            // Walks the groups in contig order whatever order the tasks finish in. get() raises a
            // task's exception here, which stops the appending.
            for (int i = 0; i < g; ++i) {
                if (futures[i].valid()) {
                    thread_coop::run(pool, 0);
                    futures[i].get();
                }
                appendGroup(writer, data[i].get());
            }
        } catch (...) {
            // Later group tasks work on this call's data: they must finish before it goes away.
            for (auto& f : futures) {
                // A future already consumed by get(), including the one that threw, is no longer
                // valid. wait() does not raise, so failures of later tasks do not replace the
                // first one.
                if (!f.valid()) continue;
                thread_coop::run(pool, 0);
                f.wait();
            }
            removeGroupFiles();
            throw;
        }
    } else {
        try {
            for (int i = 0; i < g; ++i) {
                if (!groups[i].empty()) sortGroup(data[i].get());
                appendGroup(writer, data[i].get());
            }
        } catch (...) {
            removeGroupFiles();
            throw;
        }
    }
    writer.close();
    groups.clear();
}

// Unlike the destructor, lets a failed merge reach the caller. A second call finds no groups and a
// null header and does nothing.
void VcfSorter::close() {
    if (!groups.empty()) merge();
    delete header;
    header = nullptr;
}

void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const char* output, const std::string& tempDir, const VCFHeader* header, thread_coop* pool) {
    VcfSorter sorter(name, &contigs, output, 1000000, 256);
    if (header) {
        sorter.setHeader(*header);
    } else if (!inputs.empty()) {
        // Without a given header the first input's header is used for the whole output.
        VCFHeader first;
        readVcfHeader(inputs[0].c_str(), first);
        sorter.setHeader(first);
    }
    // Must be set before addFile, which creates run files there as soon as the first line is kept.
    sorter.tempDir = tempDir;
    sorter.pool = pool;
    try {
        for (const std::string& in : inputs) sorter.addFile(in.c_str());
    } catch (...) {
        // Without this the destructor would merge the lines read so far and leave an incomplete
        // output that looks finished.
        sorter.discard();
        throw;
    }
    sorter.merge();
}
