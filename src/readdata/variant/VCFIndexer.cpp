/*
 * Makes a genome index of a VCF in one pass over its lines, in one of two modes. Without an output
 * path the file is indexed in place from the input's own offsets; with one, the text is copied
 * there and the index describes the copy. Data lines fill one ContigIndex at a time, which is
 * finished and handed to the index when the contig changes. The index is saved last, after the
 * output has been closed.
 */
#include "readdata/variant/VCFIndexer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io/BGZFHandle.h"
#include "base/Exception.h"
#include "base/io/GzipHandle.h"
#include "base/io/IOHandle.h"
#include "base/io/POSIXIOHandle.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

namespace {

bool endsWithGz(const std::string& s) { return s.size() >= 3 && s.compare(s.size() - 3, 3, ".gz") == 0; }

}  // namespace

void VCFIndexer::indexVcf(const char* input, const char* outputPath) {
    const char* who = name.c_str();
    const std::string in_path = input;
    if (in_path == "-" && !outputPath) throw InvalidArgument(formatError("%s: Indexing of stdin not supported\n", who));
    if (outputPath && strcmp(outputPath, "-") == 0)
        throw InvalidArgument(formatError("%s: Output to stdout not supported\n", who));

    std::unique_ptr<IOHandle> out;
    if (outputPath) {
        IOHandle* o = openMaybeBgzf(outputPath, "w");
        if (!o) throw RuntimeError(formatError("%s: Failed to create file %s, %s\n", who, outputPath, strerror(errno)));
        out.reset(o);
    }
    std::unique_ptr<IOHandle> in;
    if (in_path == "-") {
        in.reset(new POSIXIOHandle(0, false, false));
    } else {
        IOHandle* raw = IOHandle::create(input, "r");
        if (!raw) throw RuntimeError(formatError("%s: Failed to open file %s, %s\n", who, input, strerror(errno)));
        // In place, positions from in->seek(0, 1) go into the index, so a .gz input is read as
        // BGZF; for a copy just the decompressed text counts.
        if (endsWithGz(in_path))
            in.reset(outputPath ? (IOHandle*)new GzipHandle(raw) : (IOHandle*)new BGZFHandle(raw, -1, "r"));
        else
            in.reset(raw);
    }
    const std::string indexed = outputPath ? outputPath : input;
    std::unique_ptr<GenomeIndex> index(openGenomeIndex(indexed.c_str(), VCFWriter::defaultParam()));

    IOHandle* outRaw = out.get();
    GenomeIndex::ContigIndex* current = nullptr;
    std::unique_ptr<GenomeIndex::ContigIndex> currentOwner;  // frees an unregistered index on failure
    VCFWriter::AsyncIndexCache cache;
    // The cache gets the addresses of outRaw and current, so it can follow their changes. It is
    // declared after them and so is destroyed first.
    cache.output = &outRaw;
    cache.contig = &current;
    if (out && pool) cache.setThreadCoop(pool);

    auto writeFailed = [&]() {
        return RuntimeError(formatError("%s: Failed to write to file %s, %s\n", who, outputPath, out->strerror()));
    };
    auto readFailed = [&]() {
        return RuntimeError(formatError("%s: Failed to read from file %s, %s\n", who, input, in->strerror()));
    };

    VCFHeader header;
    if (!out) {
        // Sites-only or header-less files are indexed too; only their contig list is missing then.
        header.read(in.get());
        // The loop below starts from the top again, so lineNo counts the header lines too.
        if (in->seek(0, 0) != 0) throw readFailed();
    }

    char buf[1024];
    std::string line;
    int lineNo = 0;
    bool seenData = false;
    // In place, a contig's data start where its first line starts. (Starting the first contig at 0 would put
    // the header into its first chunk, which readers such as tabix then parse as a record.)
    int64_t lineStart = 0;
    std::vector<std::string_view> fields;
    for (;;) {
        if (!out) lineStart = in->seek(0, 1);
        int64_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0) throw readFailed();
        if (n == 0) break;
        ++lineNo;
        line.assign(buf, (size_t)n);
        while (line.back() != '\n') {
            n = in->read_until(buf, sizeof buf - 1, '\n');
            if (n < 0) throw readFailed();
            if (n == 0) break;
            line.append(buf, (size_t)n);
        }
        if (line[0] == '#') {
            if (out && out->write(line.data(), (int64_t)line.size()) != (int64_t)line.size()) throw writeFailed();
            continue;
        }
        // A data line without its newline is taken as cut off; '#' lines were handled above and
        // are not tested.
        if (line.back() != '\n') throw RuntimeError(formatError("%s: Truncated file %s\n", who, input));
        std::string_view body(line);
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
        fields.clear();
        for (std::string_view rest = body;;) {
            size_t t = rest.find('\t');
            fields.push_back(rest.substr(0, t));
            // INFO is the eighth field and the last one needed, so sample columns stay unsplit.
            if (t == std::string_view::npos || fields.size() == 8) break;
            rest.remove_prefix(t + 1);
        }
        if (fields.size() < 4) throw RuntimeError(formatError("%s: Too few fields at line %d\n", who, lineNo));
        const std::string contig(fields[0]);
        const std::string posText(fields[1]);
        if (!seenData) {
            seenData = true;
            if (out) {
                // In copy mode the header comes from the text already written, which is flushed
                // and read back through a second handle. If that handle can't be opened, the index
                // gets no contig list.
                if (out->flush() != 0) throw writeFailed();
                std::unique_ptr<IOHandle> back(out->open(outputPath, "r"));
                if (back) header.read(back.get());
            }
            // The first data line picks the assembly: the first group that has its contig gives
            // the index its contig list.
            for (const auto& group : header.getContigsByAssembly()) {
                bool has = false;
                for (const Contig& c : group.second)
                    if (contig == c.name) has = true;
                if (has) {
                    index->setContigs(group.second);
                    break;
                }
            }
        }
        if (!current || current->name != contig) {
            if (current) {
                // Queued entries belong to the old contig, so they are flushed before finish() and
                // before current moves on.
                cache.flush();
                current->finish();
                index->addContigIndex(currentOwner.release());
                current = nullptr;
            }
            // A contig that already has an index was closed earlier, so the order chr1, chr2, chr1
            // fails at the third.
            auto it = index->contigMap.find(contig);
            if (it != index->contigMap.end() && it->second)
                throw RuntimeError(formatError("%s: Input file %s is not sorted at line %d (%s:%s)\n", who, input, lineNo,
                                               contig.c_str(), posText.c_str()));
            currentOwner.reset(index->newContigIndex(contig.c_str()));
            current = currentOwner.get();
            // Set before a copied line is written, so the contig's data begin with this line.
            current->reset(out ? out->seek(0, 1) : lineStart);
        }
        if (out && out->write(line.data(), (int64_t)line.size()) != (int64_t)line.size()) throw writeFailed();
        const int64_t after = out ? 0 : in->seek(0, 1);

        // Converts to a 0-based half-open range: POS 100 with REF ACG gives start 99 and end 102
        // before INFO is looked at. POS 0 gives -1, and such a line is not indexed, though a copy
        // still contains it.
        const int64_t start = strtoll(posText.c_str(), nullptr, 10) - 1;
        int64_t end = start + (int64_t)fields[3].size();
        if (fields.size() >= 8) vcfInfoEnd(fields[7], end);
        if (start >= 0 && start < end) {
            // Entries still in the queue have not been added to current yet, so the order is
            // checked against both; equal starts pass.
            const int64_t lastQueued = cache.queue.empty() ? 0 : cache.queue.back().start;
            if ((current->count > 0 && start < (int64_t)current->lastStart) || start < lastQueued)
                throw RuntimeError(formatError("%s: Input file %s is not sorted at line %d (%s:%d)\n", who, input,
                                               lineNo, contig.c_str(), (int)(start + 1)));
            const uint32_t e = end > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)end;
            if (!out)
                current->add((uint32_t)start, e, (off_t)after);
            else if (cache.pool)
                cache.queue.push_back(VCFWriter::IndexEntry{(uint32_t)start, e, out->writeOffset()});
            else
                current->add((uint32_t)start, e, (off_t)out->seek(0, 1));
        }
    }
    // Tells a read failure from a plain end of input before the last contig is completed.
    if (in->error()) throw readFailed();
    cache.flush();
    if (current) {
        current->finish();
        index->addContigIndex(currentOwner.release());
        current = nullptr;
    }
    if (out) {
        // Closing explicitly lets a failure be reported before the index is saved; outRaw is
        // cleared below because the cache still holds its address.
        if (out->close() < 0) throw writeFailed();
        out.reset();
        outRaw = nullptr;
    }
    if (!index->save(indexed.c_str())) throw RuntimeError(formatError("%s: Failed to save index", who));
}
