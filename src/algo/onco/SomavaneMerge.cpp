// Somavane: the part-file merges of the sharded workflow and the close-time merge of the small-variant VCF with
// the SV VCF.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "algo/onco/Somavane.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/io/IOHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/GVCFWriter.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"
#include "readdata/variant/VcfChunkMerge.h"

namespace {

// One VCF line of either input with the keys the merge needs. line ends with a newline and is
// written out byte for byte; contig indexes the reference contig list, -1 meaning not set. The
// mask fields are filled for SV records alone and stay 0 in small-variant records.
struct MergeRecord {
    std::string line;
    int32_t contig = -1;
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t maskStart = 0;
    int32_t maskEnd = 0;
};

// Half-open interval on one contig inside which small variants are dropped. The default contig of
// -1 matches no parsed record, so an unset window masks nothing.
struct MaskWindow {
    int32_t contig = -1;
    int32_t start = 0;
    int32_t end = 0;
};

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Parses a line (with or without its newline) into a record; false when it is no VCF record.
bool parseMergeLine(const std::string& text, const ContigMap& names, MergeRecord& r, VCFCache::Event& ev,
                    std::string& scratch, const std::string& algo) {
    // Event::parse takes a writable buffer, so it works on this copy and r.line keeps the
    // untouched text. ev and scratch belong to the caller because mergeOutputs still reads FILTER
    // and INFO from ev after the return.
    scratch = text;
    while (!scratch.empty() && (scratch.back() == '\n' || scratch.back() == '\r')) scratch.pop_back();
    if (VCFCache::Event::parse(ev, scratch.data()) != 0) return false;
    // An unknown contig throws here, while an unparsable line returns false and lets the caller
    // name the file in its message.
    auto f = names.find(ev.chrom());
    if (f == names.end()) throw RuntimeError(algo + ": contig " + ev.chrom() + " is not in the reference");
    r.line = text;
    if (r.line.empty() || r.line.back() != '\n') r.line += '\n';
    r.contig = f->second;
    r.start = (uint32_t)ev.pos;
    r.end = (uint32_t)ev.end;
    return true;
}

// Records must arrive grouped by contig: a change of contig closes the open one and starts the
// next. last is the caller's state, -1 until the first record, and the caller has to close the
// final contig itself.
void writeMergedRecord(const MergeRecord& r, VCFWriter& w, int32_t& last, const std::vector<Contig>& contigs) {
    if (r.contig != last) {
        if (last >= 0) {
            VCFWriter::Result res;
            w.endContig(res);
            if (res.ci && w.getIndex()) {
                // The contig index passes to the writer's index; the pointer in res is cleared so
                // that the result no longer refers to it.
                w.getIndex()->addContigIndex(res.ci);
                res.ci = nullptr;
            }
        }
        w.beginContig(contigs[(size_t)r.contig].name);
        last = r.contig;
    }
    // The scope object lives until the function returns, so the write below falls between its
    // construction and destruction. It gets the record's own coordinates, not the mask window.
    VCFWriter::RecordScope scope(&w, r.start, r.end);
    if (w.output->write(r.line.data(), (int64_t)r.line.size()) != (int64_t)r.line.size())
        throw RuntimeError(formatError("Failed to write to file %s: %s", w.path.c_str(), w.output->strerror()));
}

// Touching ends do not overlap: a record starting at 7000 is outside a window ending at 7000. The
// 64-bit casts keep the unsigned record positions from turning the signed window bounds into
// unsigned values.
bool overlaps(const MergeRecord& r, const MaskWindow& w) {
    return w.contig == r.contig && (int64_t)r.start < w.end && w.start < (int64_t)r.end;
}

}  // namespace

// Example with ext 1000, start 5000 and "IMPRECISE;END=9000;CIPOS=-50,60;CIEND=-40,70": the start
// moves to 4950 and the end to 9070, the outer edges of both intervals, and the window becomes
// 3950 to 10070. A null info counts as empty text, leaving start and end as passed.
void computeSvMaskWindow(const char* info, uint32_t start, uint32_t end, int32_t ext, int32_t& maskStart,
                         int32_t& maskEnd) {
    int64_t s = start, e = end;
    const std::string text = info ? info : "";
    size_t from = 0;
    while (from <= text.size()) {
        const size_t semi = text.find(';', from);
        const std::string entry = text.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
        // The key is compared at the start of an entry, because a plain search for "END=" would
        // also hit "CIEND=".
        if (entry.rfind("END=", 0) == 0) {
            e = strtoll(entry.c_str() + 4, nullptr, 10);
            break;
        }
        if (semi == std::string::npos) break;
        from = semi + 1;
    }
    if (text.find("IMPRECISE") != std::string::npos) {
        const size_t ci = text.find("CIPOS=");
        if (ci != std::string::npos) s = std::max<int64_t>(0, s + strtoll(text.c_str() + ci + 6, nullptr, 10));
        const size_t ce = text.find("CIEND=");
        if (ce != std::string::npos) {
            const size_t comma = text.find(',', ce);
            if (comma != std::string::npos) e = std::max<int64_t>(0, e + strtoll(text.c_str() + comma + 1, nullptr, 10));
        }
    }
    // ext can be as large as INT_MAX, so the sums are done in 64 bits and clamped to 0 and
    // INT32_MAX afterwards.
    s = s > ext ? s - ext : 0;
    e += ext;
    maskStart = (int32_t)std::min<int64_t>(s, INT32_MAX);
    maskEnd = (int32_t)std::min<int64_t>(e, INT32_MAX);
}

// The index names are the path plus a suffix, as in x.vcf.gz.tbi. The data file is deleted first,
// so a missing index yields -1 only after the data file is gone.
int removeWithIndexFiles(const std::string& path) {
    std::vector<std::string> files{path};
    const std::pair<const char*, const char*> table[] = {{".bam", ".bai"}, {".cram", ".crai"}, {".cram", ".bai"},
                                                         {".vcf", ".idx"}, {".gvcf", ".idx"}, {".gz", ".tbi"}};
    for (const auto& [ending, index] : table)
        if (endsWith(path, ending)) files.push_back(path + index);
    for (const std::string& f : files)
        if (unlink(f.c_str()) != 0) return -1;
    return 0;
}

// mergeKind 1 joins VCF parts through the writer's own merge; the other kinds join evidence files
// using the header of the first part, and so need at least one path.
void Somavane::mergePartFiles(int count, char** paths) {
    std::vector<std::string> parts(paths, paths + count);
    if (mergeKind == 1) {
        GenomeIndex::Param param = VCFWriter::defaultParam();
        param.format = "vcf";
        std::unique_ptr<GVCFWriter> writer(new GVCFWriter(name, param));
        writer->open(output);
        for (const std::string& p : parts) writer->merge(p);
        writer->close();
        return;
    }
    IOHandle* in = openMaybeBgzf(parts[0].c_str(), "r");
    if (!in) throw RuntimeError(formatError("Failed to open file %s: %s", parts[0].c_str(), strerror(errno)));
    VCFHeader header;
    header.read(in);
    if (in->error()) {
        // The text is copied before the handle that supplies it is deleted.
        const std::string why = in->strerror();
        delete in;
        throw RuntimeError(formatError("Failed to read file %s: %s", parts[0].c_str(), why.c_str()));
    }
    delete in;
    const auto groups = header.getContigsByAssembly();
    fprintf(stderr, "hdr contig set size %d\n", (int)groups.size());
    if (groups.empty()) throw RuntimeError(formatError("%s: no contigs in the header of %s", name.c_str(), parts[0].c_str()));
    mergeVcfFiles("Somavane", groups.begin()->second, parts, output.c_str(), &header, 1, ctx->coop);
}

void Somavane::mergeOutputs() {
    if (svOff) return;
    std::unique_ptr<IOHandle> small(openMaybeBgzf(smallVcf.c_str(), "r"));
    if (!small) throw RuntimeError("Failed to open file " + smallVcf + ", " + strerror(errno));
    std::unique_ptr<IOHandle> sv(openMaybeBgzf(svVcf.c_str(), "r"));
    if (!sv) throw RuntimeError("Failed to open file " + svVcf + ", " + strerror(errno));
    VCFWriter writer(name);
    writer.open(output);
    VCFHeader h1, h2;
    h1.read(small.get());
    h2.read(sv.get());
    // The SV samples are dropped so that the merged header has the small-variant sample columns.
    // Records are copied unchanged and sampleMap is not applied, so the sample columns of both
    // files have to agree in order.
    h2.samples.clear();
    std::vector<int> sampleMap;
    h1.merge(h2, sampleMap);
    if (!modelId.empty()) h1.addKeyValue("TessarinModelID", modelId.c_str());
    std::vector<Contig> contigs;
    ContigMap names;
    if (ctx->reference) ctx->reference->getContigs(contigs, names);
    if (writer.getIndex()) writer.getIndex()->setContigs(contigs);
    writer.writeHeader(h1);

    char* buffer = nullptr;
    size_t capacity = 0;
    // Holds a reference to the pointer because getline may move the buffer; the destructor then
    // frees the current one, also when a throw leaves the function.
    struct FreeBuffer {
        char*& b;
        ~FreeBuffer() { free(b); }
    } freeBuffer{buffer};
    std::string scratch;
    VCFCache::Event ev;
    // Returns false at the end of the file and also on a read error; the two are told apart after
    // the merge, through error().
    auto nextSmall = [&](bool skipHeader, MergeRecord& r) {
        for (;;) {
            const int64_t n = small->getline(&buffer, &capacity);
            if (n <= 0) return false;
            if (skipHeader && buffer[0] == '#') continue;
            if (parseMergeLine(std::string(buffer, (size_t)n), names, r, ev, scratch, name)) return true;
            throw RuntimeError(name + ": malformed record in " + smallVcf);
        }
    };
    // Reading the header moved the file position, so the body pass starts again from the top and
    // skips the '#' lines.
    small->seek(0, 0);
    MergeRecord pending;
    bool havePending = nextSmall(true, pending);

    std::deque<MergeRecord> queue;
    sv->seek(0, 0);
    for (bool body = false;;) {
        const int64_t n = sv->getline(&buffer, &capacity);
        if (n <= 0) break;
        if (!body && buffer[0] == '#') continue;
        body = true;
        MergeRecord r;
        if (!parseMergeLine(std::string(buffer, (size_t)n), names, r, ev, scratch, name))
            throw RuntimeError(name + ": malformed record in " + svVcf);
        const std::string filter = ev.hasColumn(VCFCache::Event::FILTER) ? ev.column(VCFCache::Event::FILTER) : "";
        const char* info = ev.hasColumn(VCFCache::Event::INFO) ? ev.column(VCFCache::Event::INFO) : "";
        computeSvMaskWindow(info, r.start, r.end, svMaskExt, r.maskStart, r.maskEnd);
        // Failing SV calls are neither written nor used as masks. A record without a FILTER column
        // gives an empty string and is dropped too.
        if (filter == "." || filter == "PASS") queue.push_back(std::move(r));
    }
    // The two-way merge below needs the SVs in contig and start order; the stable sort keeps file
    // order among equal positions.
    std::stable_sort(queue.begin(), queue.end(), [](const MergeRecord& a, const MergeRecord& b) {
        return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
    });
    int32_t last = -1;
    // w2 is the window of the next SV to write and w1 that of the one written before it. Once the
    // queue is empty they stay on the last two SVs, so small variants behind the last SV are still
    // tested.
    MaskWindow w1, w2;
    auto windowOf = [](const MergeRecord& r) { return MaskWindow{r.contig, r.maskStart, r.maskEnd}; };
    if (!queue.empty()) w2 = windowOf(queue.front());
    bool wrote = false;
    while (havePending) {
        // SVs up to and including the small variant's start go out first, so at equal positions
        // the SV precedes it.
        while (!queue.empty() && (queue.front().contig < pending.contig ||
                                  (queue.front().contig == pending.contig && queue.front().start <= pending.start))) {
            writeMergedRecord(queue.front(), writer, last, contigs);
            wrote = true;
            queue.pop_front();
            if (!queue.empty()) {
                w1 = w2;
                w2 = windowOf(queue.front());
            }
        }
        // With an SV window of 4000 to 7000, a small variant at 4500 is dropped and one starting
        // at 7000 is written. An extension of 0 turns masking off altogether, even inside the SV
        // itself.
        if (!(svMaskExt != 0 && (overlaps(pending, w1) || overlaps(pending, w2)))) {
            writeMergedRecord(pending, writer, last, contigs);
            wrote = true;
        }
        havePending = nextSmall(false, pending);
    }
    for (const MergeRecord& r : queue) {
        writeMergedRecord(r, writer, last, contigs);
        wrote = true;
    }
    if (wrote && last >= 0) {
        VCFWriter::Result res;
        writer.endContig(res);
        if (res.ci && writer.getIndex()) {
            writer.getIndex()->addContigIndex(res.ci);
            res.ci = nullptr;
        }
    }
    writer.close();
    // A failed read ended the loops above like a normal end of file, so the output may be cut
    // short; it is removed with its index files before the error is thrown.
    for (IOHandle* in : {small.get(), sv.get()})
        if (in->error()) {
            const std::string why = in->strerror();
            for (const char* suffix : {"", ".tbi", ".idx"}) OutputFiles::removeOutput(output + suffix);
            throw RuntimeError(name + ": " + why);
        }
    small.reset();
    sv.reset();
    if (keepTmp) {
        // The run's temporary directory goes with the run: a kept SV VCF is copied beside the output.
        if (svVcf.compare(0, ctx->temp_dir.size(), ctx->temp_dir) == 0 && !ctx->temp_dir.empty()) {
            std::error_code ec;
            for (const char* suffix : {"", ".tbi"})
                if (std::filesystem::exists(svVcf + suffix))
                    std::filesystem::copy_file(svVcf + suffix, output + "_sv.vcf.gz" + suffix,
                                               std::filesystem::copy_options::overwrite_existing, ec);
            if (ec) throw RuntimeError(name + ": cannot keep " + svVcf + ": " + ec.message());
        }
        return;
    }
    // A file the user named is kept: the small-variant VCF under --pre_output and the evidence
    // files under their own options. Removal is best effort, as the return values are ignored.
    if (inputs.output.empty() && !smallVcf.empty()) removeWithIndexFiles(smallVcf);
    removeWithIndexFiles(svVcf);
    if (svNames[3].empty() && !svData.empty()) removeWithIndexFiles(svData);
    if (svNames[4].empty() && !svMate.empty()) removeWithIndexFiles(svMate);
}
