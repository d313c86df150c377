// The signature stage of LongReadSV: junction ('S') and segment ('R') signatures from the records of every
// read, and the signature, segment-dump and coverage files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <tuple>

#include "algo/sv/LongReadSV.h"
#include "base/Exception.h"
#include "base/thread_coop.h"

namespace {

// Closes the file when an exception leaves a function early; lrsvFinish() takes over on the normal
// path.
struct LrsvFileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using LrsvFile = std::unique_ptr<FILE, LrsvFileCloser>;

// Closes a written file and reports a failed write.
void lrsvFinish(LrsvFile& f, const std::string& owner, const std::string& path) {
    // The error state must be read before fclose, which ends the stream. The handle is released
    // first so that the closer doesn't close it again, and the result of fclose counts because it
    // flushes the last buffered bytes.
    const bool bad = ferror(f.get()) != 0;
    FILE* raw = f.release();
    if (fclose(raw) != 0 || bad)
        throw RuntimeError(formatError("%s: Failed to write to file %s: %s\n", owner.c_str(), path.c_str(),
                                       strerror(errno ? errno : EIO)));
}

// The junction between pieces a and b of one read, a earlier on the read.
SvEdgeSignature lrsvJunction(const ReadAlignSegment& a, const ReadAlignSegment& b) {
    // Joins the reference end of a to the reference start of b. Forward pieces at 100-200 and
    // 500-600 give ends 200 '+' and 500 '-'; the same pieces read in reverse give 500 '-' and 200
    // '+', which normalize() turns into the same edge.
    SvEdgeSignature e;
    e.bnds[0] = {a.tid, a.refEnd, a.refStart < a.refEnd};
    e.bnds[1] = {b.tid, b.refStart, b.refEnd < b.refStart};
    // Unaligned read bases between the pieces; negative when they overlap on the read, such as -20
    // for an end at 120 and a start at 100.
    e.len = b.readStart - a.readEnd;
    e.kind = true;
    e.normalize();
    return e;
}

// Bytes are written lowest first whatever the host's order, so coverage files can move between
// machines.
void lrsvPutU32(FILE* f, uint32_t v) {
    unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16), (unsigned char)(v >> 24)};
    fwrite(b, 1, 4, f);
}

bool lrsvGetU32(FILE* f, uint32_t& v) {
    unsigned char b[4];
    if (fread(b, 1, 4, f) != 4) return false;
    v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return true;
}

}  // namespace

// Turns one record into its segment signatures, the junctions between neighbouring segments, and a
// short span that collect() later uses to order records and join them. A record without segments
// leaves no trace.
void SignatureBatch::add(const ReadSegments& rec, int minSvSize, bool withDump) {
    const std::vector<ReadAlignSegment>& s = rec.segments;
    const size_t n = s.size();
    if (n == 0) return;
    for (size_t j = 0; j < n; ++j) {
        // Inner segments always pass. The first must start at least minSvSize into the read and
        // the last must end that far before its end. With minSvSize 50 and a read of 10000, a lone
        // segment at 30-9000 is skipped and one at 60-9000 is kept.
        if (!(j > 0 || s[j].readStart >= minSvSize) || !(j + 1 < n || s[j].readEnd <= rec.readLength - minSvSize))
            continue;
        SvEdgeSignature e;
        e.bnds[0] = {s[j].tid, s[j].refStart, s[j].refEnd < s[j].refStart};
        e.bnds[1] = {s[j].tid, s[j].refEnd, s[j].refEnd > s[j].refStart};
        e.len = s[j].readEnd - s[j].readStart;
        e.kind = false;
        // A reverse segment has its higher position first; the swap gives it the same form as a
        // forward one, lower end '-' and higher end '+'.
        if (s[j].refEnd < s[j].refStart) std::swap(e.bnds[0], e.bnds[1]);
        e.name = rec.name;
        signatures.push_back(std::move(e));
    }
    for (size_t j = 0; j + 1 < n; ++j) {
        signatures.push_back(lrsvJunction(s[j], s[j + 1]));
        signatures.back().name = rec.name;
    }
    ReadRecordSpan span;
    span.name = rec.name;
    span.first = s.front();
    span.last = s.back();
    if (withDump) {
        // An offset rather than a pointer, because dump may move in memory as it grows.
        span.textStart = (uint32_t)dump.size();
        char text[80];
        for (const ReadAlignSegment& a : s) {
            // Five 32-bit numbers take at most 55 characters and the separators 6, so the text
            // fits the buffer.
            const int k = snprintf(text, sizeof text, "\t%d:%d-%d:%d-%d ", a.tid, (int)a.refStart, (int)a.refEnd,
                                   a.readStart, a.readEnd);
            dump.append(text, (size_t)k);
        }
        span.textLength = (uint32_t)(dump.size() - span.textStart);
    }
    records.push_back(std::move(span));
}

// Has to run on each batch before collect(), which merges these lists without sorting them itself.
void SignatureBatch::sortSignatures() { std::sort(signatures.begin(), signatures.end()); }

// Counts capacities rather than sizes, since reserved room occupies memory too.
size_t SignatureBatch::bytes() const {
    size_t n = dump.capacity() + signatures.capacity() * sizeof(SvEdgeSignature) +
               records.capacity() * sizeof(ReadRecordSpan);
    // Names longer than the string's own buffer (15 letters) are held apart.
    for (const ReadRecordSpan& r : records)
        if (r.name.size() > 15) n += r.name.capacity() + 1;
    for (const SvEdgeSignature& e : signatures)
        if (e.name.size() > 15) n += e.name.capacity() + 1;
    return n;
}

// Stage 0 always writes the files; stage -1 does so only with debug on and a signature path set.
bool LongReadSV::writesSignatureFiles() const {
    return param.stage == 0 || (param.stage == -1 && param.debug != 0 && !signature.empty());
}

// Merges the batches into one sorted signature list, adding junctions between separate records of
// the same read, and then empties them. Signatures are moved out, but the records and dump texts
// must survive until the files are written, because order points into them.
void LongReadSV::collect() {
    // The records in merge order (pieces in order, reads in order within a piece), then in dump order.
    std::vector<RecordLine> order;
    size_t total = 0;
    for (const SignatureBatch& b : batches) total += b.records.size();
    order.reserve(total);
    for (const SignatureBatch& b : batches)
        for (const ReadRecordSpan& r : b.records) order.emplace_back(&r, &b.dump);
    auto key = [](const ReadAlignSegment& s) { return std::tie(s.tid, s.readStart, s.readEnd, s.refStart, s.refEnd); };
    // The stable sort keeps records with equal keys in merge order, so the dump comes out the same
    // each time for the same batches.
    std::stable_sort(order.begin(), order.end(), [&](const RecordLine& x, const RecordLine& y) {
        const ReadRecordSpan& a = *x.first;
        const ReadRecordSpan& b = *y.first;
        if (a.name != b.name) return a.name < b.name;
        if (key(a.first) != key(b.first)) return key(a.first) < key(b.first);
        return key(a.last) < key(b.last);
    });
    // The junctions between the records of each read.
    std::vector<SvEdgeSignature> between;
    std::vector<ReadAlignSegment> spans;
    // Records of one read are now adjacent, so [g, h) is one read; a single record has nothing to
    // be joined to.
    for (size_t g = 0; g < order.size();) {
        size_t h = g + 1;
        while (h < order.size() && order[h].first->name == order[g].first->name) ++h;
        if (h - g > 1) {
            spans.clear();
            for (size_t k = g; k < h; ++k) {
                const ReadRecordSpan& r = *order[k].first;
                ReadAlignSegment span{r.first.tid, r.first.refStart, r.last.refEnd, r.first.readStart,
                                      r.last.readEnd};
                // A record whose last piece lies earlier on the read is turned round. Both pairs
                // are swapped together so that each read position keeps its reference position,
                // and with it the direction of the span.
                if (span.readEnd < span.readStart) {
                    std::swap(span.readStart, span.readEnd);
                    std::swap(span.refStart, span.refEnd);
                }
                spans.push_back(span);
            }
            std::sort(spans.begin(), spans.end());
            // Every pair is tried, not just neighbours. With a limit of 100, spans at 0-5000 and
            // 5040-9000 lie 40 apart and are joined. The distance is absolute, so an overlap
            // within the limit is joined as well.
            for (size_t i = 0; i < spans.size(); ++i)
                for (size_t j = i + 1; j < spans.size(); ++j)
                    if (std::fabs((double)spans[i].readEnd - (double)spans[j].readStart) <=
                        (double)param.max_bnd_off_dist) {
                        between.push_back(lrsvJunction(spans[i], spans[j]));
                        between.back().name = order[g].first->name;
                    }
        }
        g = h;
    }
    std::sort(between.begin(), between.end());
    // Every list is sorted: merged through a heap of list heads (equal signatures are equal in every field, so
    // the order among them does not show).
    std::vector<std::vector<SvEdgeSignature>*> lists;
    for (SignatureBatch& b : batches)
        if (!b.signatures.empty()) lists.push_back(&b.signatures);
    if (!between.empty()) lists.push_back(&between);
    std::vector<std::pair<size_t, size_t>> heap;  // (list, index)
    // The comparison is reversed because the standard heap keeps its largest element in front, and
    // the merge needs the smallest.
    auto later = [&](const std::pair<size_t, size_t>& x, const std::pair<size_t, size_t>& y) {
        return (*lists[y.first])[y.second] < (*lists[x.first])[x.second];
    };
    for (size_t l = 0; l < lists.size(); ++l) heap.emplace_back(l, 0);
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        // The smallest head moves to the back of the heap. Its signature is taken and its index
        // advanced before it is pushed again, so a moved-out signature is never compared.
        std::pop_heap(heap.begin(), heap.end(), later);
        auto& top = heap.back();
        signatures.push_back(std::move((*lists[top.first])[top.second]));
        if (++top.second < lists[top.first]->size()) {
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            // Swapping with an empty vector frees the list at once, which clear() would not do,
            // and keeps the memory peak down during the merge.
            std::vector<SvEdgeSignature>().swap(*lists[top.first]);
            heap.pop_back();
        }
    }
    if (writesSignatureFiles()) {
        // The three files on the pool at once; every task is waited for before an error goes on.
        const std::function<void()> writers[3] = {[&] { saveSignatures(); },
                                                  [&] { writeSegmentDump(signature + ".align", order); },
                                                  [&] { saveCoverage((signature + ".cov").c_str()); }};
        thread_coop* pool = ctx ? ctx->coop : nullptr;
        std::vector<std::future<void>> done;
        // The tasks refer to locals of this function and run side by side, so they may only read
        // shared members.
        for (const std::function<void()>& w : writers) done.push_back(thread_coop::submit(pool, w));
        thread_coop::run(pool, 0);
        // Waiting for all comes first because get() rethrows: leaving on the first error would
        // destroy order while another task still reads it.
        for (std::future<void>& f : done) f.wait();
        for (std::future<void>& f : done) f.get();
    }
    // Only now may the batches go, as order no longer needs their records and texts.
    std::vector<SignatureBatch>().swap(batches);
}

void LongReadSV::writeSegmentDump(const std::string& path, const std::vector<RecordLine>& order) const {
    LrsvFile f(fopen(path.c_str(), "w"));
    if (!f) throw InvalidArgument(name + ": can't open signature align file ");
    std::string out;
    out.reserve(1 << 16);
    int ordinal = 0;
    char number[16];
    for (size_t k = 0; k < order.size(); ++k) {
        const ReadRecordSpan& r = *order[k].first;
        // Numbers the records within a read, which works only because order is sorted by name:
        // records of r1, r1, r2 get 0, 1, 0.
        ordinal = k > 0 && r.name == order[k - 1].first->name ? ordinal + 1 : 0;
        out += r.name;
        out += '\t';
        // The snprintf call fills number and returns its length before append copies the text.
        out.append(number, (size_t)snprintf(number, sizeof number, "%d", ordinal));
        out.append(*order[k].second, r.textStart, r.textLength);
        out += '\n';
        // Flushing a little below the reserved size usually spares the string from growing.
        if (out.size() >= (1 << 16) - 512) {
            fwrite(out.data(), 1, out.size(), f.get());
            out.clear();
        }
    }
    fwrite(out.data(), 1, out.size(), f.get());
    lrsvFinish(f, name, path);
}

void LongReadSV::saveSignatures() {
    LrsvFile f(fopen(signature.c_str(), "w"));
    if (!f) throw InvalidArgument(name + ": can't open signature file ");
    std::vector<char> buffer(1 << 16);
    // The buffer must be set before the first write and stay alive until the stream closes, which
    // lrsvFinish() does before this function returns.
    setvbuf(f.get(), buffer.data(), _IOFBF, buffer.size());
    for (const SvEdgeSignature& s : signatures) {
        s.print(f.get(), contigs);
        // The name is the ninth column, and the line end is what SvEdgeSignature::parse() demands
        // as proof of a whole line.
        fprintf(f.get(), "\t%s\n", s.name.c_str());
    }
    lrsvFinish(f, name, signature);
}

// Replaces the current signatures and keeps the order of the file, without sorting again.
void LongReadSV::loadSignatures(const char* path) {
    signatures.clear();
    LrsvFile f(fopen(path, "r"));
    if (!f) throw InvalidArgument(name + ": can't open signature file ");
    char* line = nullptr;
    size_t capacity = 0;
    SvEdgeSignature s;
    int n = 0;
    // getline reuses one heap buffer for all lines, so it is freed both after the loop and before
    // the throw. Lines are numbered from 0.
    for (ssize_t len; (len = getline(&line, &capacity, f.get())) > 0; ++n) {
        const int r = SvEdgeSignature::parse(contig_ids, line, (int)len, s, n);
        if (r < 0) {
            free(line);
            throw InputDataError(name + ": signature file " + path + " line " + std::to_string(n) +
                                 " names a contig the reference lacks");
        }
        if (r > 0) signatures.push_back(s);
    }
    free(line);
}

// The layout is three 32-bit numbers, then per row a 32-bit length and its 64-bit values. Two rows
// holding 3 and 0 values take 12 + 28 + 4 = 44 bytes.
void LongReadSV::saveCoverage(const char* path) {
    LrsvFile f(fopen(path, "wb"));
    if (!f) throw InvalidArgument(name + ": can't open coverage file " + path);
    lrsvPutU32(f.get(), (uint32_t)avg_read_len);
    lrsvPutU32(f.get(), (uint32_t)parsed_reads);
    lrsvPutU32(f.get(), (uint32_t)coverage.size());
    std::vector<unsigned char> bytes;
    for (const std::vector<uint64_t>& row : coverage) {
        lrsvPutU32(f.get(), (uint32_t)row.size());
        bytes.resize(row.size() * 8);
        unsigned char* b = bytes.data();
        for (uint64_t v : row)
            for (int i = 0; i < 8; ++i) *b++ = (unsigned char)(v >> (8 * i));
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f.get());
    }
    lrsvFinish(f, name, path);
}

void LongReadSV::loadCoverage(const char* path) {
    LrsvFile f(fopen(path, "rb"));
    if (!f) throw InvalidArgument(name + ": can't open coverage file ");
    auto damaged = [&](const char* what) {
        return InputDataError(name + ": coverage file " + path + " " + what);
    };
    uint32_t avg = 0, reads = 0, count = 0;
    if (!lrsvGetU32(f.get(), avg) || !lrsvGetU32(f.get(), reads) || !lrsvGetU32(f.get(), count))
        throw damaged("ends early");
    // Counts are treated as signed, so 2^31 and above is refused before anything is allocated for
    // it.
    if ((int32_t)count < 0) throw damaged("holds a negative count");
    avg_read_len = (uint64_t)(int64_t)(int32_t)avg;
    parsed_reads = (uint64_t)(int64_t)(int32_t)reads;
    // Rows are replaced as they are read; an error part way leaves the coverage partly loaded.
    coverage.resize(count);
    std::vector<unsigned char> bytes;
    for (uint32_t c = 0; c < count; ++c) {
        uint32_t n = 0;
        if (!lrsvGetU32(f.get(), n)) throw damaged("ends early");
        if ((int32_t)n < 0) throw damaged("holds a negative count");
        std::vector<uint64_t>& row = coverage[c];
        row.clear();
        bytes.resize((size_t)n * 8);
        if (n > 0 && fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) throw damaged("ends early");
        row.resize(n);
        for (uint32_t k = 0; k < n; ++k) {
            uint64_t v = 0;
            // Builds the value from the highest byte down, the reverse of how it was written:
            // bytes 44 and 1 followed by six zeros give 1 * 256 + 44 = 300.
            for (int i = 7; i >= 0; --i) v = v << 8 | bytes[(size_t)k * 8 + (size_t)i];
            if ((int64_t)v < 0) throw damaged("holds a negative count");
            row[k] = v;
        }
    }
    // The exact sum is not stored; the average stands for it.
    read_len_sum = avg_read_len * parsed_reads;
}
