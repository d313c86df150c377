#include "readdata/variant/GVCFWriter.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "base/StringUtil.h"
#include "readdata/variant/VariantContext.h"

namespace {

// Shortens a block's per-position lists so that it ends at newEnd.
void cutBlock(GQBlock& b, uint32_t newEnd) {
    const size_t n = newEnd > b.start ? (size_t)(newEnd - b.start) : 0;
    if (b.GQs.size() > n) b.GQs.resize(n);
    if (b.DPs.size() > n) b.DPs.resize(n);
    if (b.refBases.size() > n) b.refBases.resize(n);
    b.end = newEnd;
}

// Drops a block's first k positions; it then starts at newStart.
void dropFront(GQBlock& b, size_t k, uint32_t newStart) {
    b.GQs.erase(b.GQs.begin(), b.GQs.begin() + std::min(k, b.GQs.size()));
    b.DPs.erase(b.DPs.begin(), b.DPs.begin() + std::min(k, b.DPs.size()));
    b.refBases.erase(b.refBases.begin(), b.refBases.begin() + std::min(k, b.refBases.size()));
    b.start = newStart;
}

// b2 is emptied at e2, then the blocks are swapped: b2 continues with b1's content, b1 is empty.
void handOver(GQBlock& b1, GQBlock& b2) {
    b2.reset(b2.end);
    std::swap(b1, b2);
}

template <class T>
void appendFrom(std::vector<T>& to, const std::vector<T>& from, size_t k) {
    if (k < from.size()) to.insert(to.end(), from.begin() + k, from.end());
}

// One line of a piece's file, with its columns (at most ten) pointing into it.
struct RecordLine {
    std::string text;
    std::vector<std::string_view> fields;
    int64_t pos = 0;
    int64_t end = 0;
    bool hasEnd = false;

    void parse() {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        fields.clear();
        std::string_view rest(text);
        while (fields.size() < 10) {
            size_t t = rest.find('\t');
            fields.push_back(rest.substr(0, t));
            if (t == std::string_view::npos) break;
            rest.remove_prefix(t + 1);
        }
        pos = fields.size() > 1 ? strtoll(std::string(fields[1]).c_str(), nullptr, 10) - 1 : -1;
        hasEnd = fields.size() >= 8 && vcfInfoEnd(fields[7], end);
        if (!hasEnd) end = pos + (fields.size() > 3 ? (int64_t)fields[3].size() : 0);
    }
    std::string field(size_t i) const { return i < fields.size() ? std::string(fields[i]) : std::string(); }

    // A reference block: END, an ALT of nothing but <NON_REF> or <*>, and a sample carrying DP and GQ. A variant
    // with END (a structural variant, a symbolic deletion) is a record like any other and is never turned into a
    // block; neither is a reference-like record that lacks what a block needs, so that no input can trip the
    // block parser's invariants.
    bool isBlock() const {
        if (!hasEnd || fields.size() < 10 || pos < 0 || end <= pos || end > (int64_t)UINT32_MAX) return false;
        std::string_view alt = fields[4];
        if (alt.empty()) return false;
        for (;;) {
            const size_t c = alt.find(',');
            const std::string_view a = alt.substr(0, c);
            if (a != "<NON_REF>" && a != "<*>") return false;
            if (c == std::string_view::npos) break;
            alt.remove_prefix(c + 1);
        }
        const std::vector<std::string> keys = splitKeepEmpty(field(8), ':');
        const std::vector<std::string> vals = splitKeepEmpty(field(9), ':');
        if (keys.size() != vals.size()) return false;
        bool dp = false, gq = false;
        for (size_t i = 0; i < keys.size(); ++i) {
            dp |= keys[i] == "DP";
            gq |= keys[i] == "GQ";
        }
        return dp && gq;
    }
};

// Reads one whole line, whatever its length; false at the end of the data.
bool readLine(IOHandle* in, std::string& line, const std::string& owner) {
    char* buf = nullptr;
    size_t cap = 0;
    int64_t n = in->getline(&buf, &cap, '\n');
    std::unique_ptr<char, decltype(&free)> owned(buf, &free);
    if (n < 0)
        throw RuntimeError(formatError("%s: Failed to read from temp file, %s\n", owner.c_str(), in->strerror()));
    if (n <= 0) {
        line.clear();
        return false;
    }
    line.assign(buf, (size_t)n);
    return true;
}

}  // namespace

void parseGQBlock(GQBlock& block, const char* keys, const char* values) {
    std::vector<std::string> k, v;
    if (keys) k = splitKeepEmpty(keys, ':');
    if (values) v = splitKeepEmpty(values, ':');
    assert(k.size() == v.size() && "keys.size() == vals.size()");
    const size_t n = block.end > block.start ? (size_t)(block.end - block.start) : 0;
    for (size_t i = 0; i < k.size() && i < v.size(); ++i) {
        if (k[i] == "DP") {
            block.DPs.assign(n, atoi(v[i].c_str()));
        } else if (k[i] == "GQ") {
            block.GQs.assign(n, atoi(v[i].c_str()));
        } else if (k[i] == "PL") {
            block.minPL.clear();
            const char* p = v[i].c_str();
            for (;;) {
                block.minPL.push_back(atoi(p));
                p = strchr(p, ',');
                if (!p) break;
                ++p;
            }
        }
    }
    assert(!block.DPs.empty() && "!gqblk.DPs.empty()");
    assert(!block.GQs.empty() && "!gqblk.GQs.empty()");
    block.refBases.assign(n, '.');
    block.bandLow = block.bandHigh = block.GQs.empty() ? -1 : block.GQs[0];
}

void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
    const uint32_t s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
    const bool n1 = s1 <= e1, n2 = s2 <= e2;
    if (n1 && n2) {
        if (s1 < e2 && e2 <= e1) {
            cutBlock(b1, e2);
            handOver(b1, b2);
        } else if (e1 < s2) {
            // a gap: both stand as they are
        } else if (s2 <= e1 && e1 < e2) {
            const size_t skip = e1 - s2;
            // Blocks of different ploidy cannot share PL minima: they are trimmed, not joined.
            if (b1.bandLow == b2.bandLow && b1.minPL.size() == b2.minPL.size()) {
                appendFrom(b1.GQs, b2.GQs, skip);
                appendFrom(b1.DPs, b2.DPs, skip);
                appendFrom(b1.refBases, b2.refBases, skip);
                for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
                b1.end = e2;
                handOver(b1, b2);
            } else {
                dropFront(b2, skip, e1);
            }
        } else {  // s1 >= e2: b2 lies wholly before b1
            handOver(b1, b2);
        }
    } else if (!n1 && n2) {
        if (s1 < e2) {
            if (s1 >= s2) dropFront(b2, s1 - s2, s1);
        } else {
            handOver(b1, b2);
        }
    } else if (n1 && !n2) {
        if (s1 <= e2) {
            if (e1 >= e2) cutBlock(b1, e2);
        } else {
            handOver(b1, b2);
        }
    } else if (!(e1 < e2 && s1 < s2)) {
        handOver(b1, b2);
    }
}

GVCFWriter::Result::~Result() {}

GVCFWriter::GVCFWriter(const std::string& name, const GenomeIndex::Param& param) : VCFWriter(name, param) {}

GVCFWriter::~GVCFWriter() {}

VCFWriter* GVCFWriter::clone() {
    GVCFWriter* w = new GVCFWriter(name, param);
    initClone(w);
    return w;
}

void GVCFWriter::writeBlock(GQBlock& block, int mode) {
    bool wrote = false;
    const char* contig = current ? current->name.c_str() : "";
    if (mode == 0) {
        if (!block.empty() && current) {
            static const std::vector<std::string> kSamples{"samples"};
            VariantContext rec(block, current->name, kSamples[0]);
            rec.write(output, kSamples);
            addIndexEntry(block.start, block.end);
            wrote = true;
        }
    } else {
        block.write(output, contig);
        wrote = true;
        if (mode < 0 && current) current->reset(output->seek(0, 1));
    }
    if (wrote && output->error()) writeFailed();
    block.reset(block.end);
}

void GVCFWriter::merge(VCFWriter::Result* result, IOHandle* stream) {
    Result* r = dynamic_cast<Result*>(result);
    if (r && !r->ci) r = nullptr;
    if (!r || !current || current->name != r->ci->name) {
        const bool skipped = !r && isPartial();
        if (!skipped) writeBlock(pending, 0);
        cache.flush();
        if (current) {
            if (current->count == 0 && !isPartial()) {
                delete current;
            } else {
                current->finish();
                // The trailing line lies after the contig's range; the index is registered once it is written, so
                // that a failed write leaves the index to this writer alone.
                if (skipped) writeBlock(pending, 1);
                index->addContigIndex(current);
            }
            current = nullptr;
        }
        pending.reset(0);
        if (!r) return;
        checkOrder(r->ci->name, path);
        current = index->newContigIndex(r->ci->name.c_str());
        current->reset(output->seek(0, 1));
        boundary = isPartial();
    }
    GenomeIndex::ContigIndex* ci = r->ci;
    if (ci->count > 0 && (r->first.end <= pending.end || r->first.end <= pending.start)) scanLeadingRecords(*r, stream);
    mergeGQBlock(pending, r->first);
    if (!pending.empty()) {
        writeBlock(pending, boundary ? -1 : 0);
        boundary = false;
    }
    std::swap(pending, r->first);
    mergeGQBlock(pending, r->last);
    if (!pending.empty()) {
        writeBlock(pending, boundary ? -1 : 0);
        boundary = false;
    } else if (ci->count > 0 && boundary) {
        writeBlock(pending, -1);
        boundary = false;
    }
    if (ci->count > 0) copy(stream, ci);
    std::swap(pending, r->last);
}

void GVCFWriter::scanLeadingRecords(GVCFWriter::Result& r, IOHandle* stream) {
    GenomeIndex::ContigIndex* ci = r.ci;
    GQBlock& first = r.first;
    first.reset(first.end);
    if (stream->seek(ci->startOffset, 0) < 0)
        throw RuntimeError(formatError("%s: Failed to read from temp file, %s\n", name.c_str(), stream->strerror()));
    int dropped = 0;
    int64_t keep = ci->startOffset;  // where the first record that stays begins
    bool remaining = false;
    RecordLine rec;
    for (;;) {
        const int64_t mark = stream->seek(0, 1);
        keep = mark;
        if (mark >= ci->endOffset || !readLine(stream, rec.text, name)) break;
        rec.parse();
        const int64_t p = rec.pos, e = rec.end;
        const bool isBlock = rec.isBlock();
        first.reset((uint32_t)p);
        const int64_t ps = pending.start, pe = pending.end;
        bool drop = false, stop = false;
        auto fromRecord = [&](int64_t from) {
            assert(rec.fields.size() > 9 && "nfld > 9");
            first.start = (uint32_t)from;
            first.end = (uint32_t)e;
            parseGQBlock(first, rec.field(8).c_str(), rec.field(9).c_str());
        };
        if (rec.field(0) != ci->name) {
            stop = true;
        } else if (ps <= p && p < pe) {
            cutBlock(pending, (uint32_t)p);
            stop = true;
        } else if (p >= pe) {
            stop = true;
            if (isBlock && pending.empty() && ps < p) {
                fromRecord(ps);
                drop = true;
                stop = !first.empty();
            }
        } else if (pe >= p) {  // p < ps: the record starts before the pending block
            if (e <= ps || e <= pe) {
                drop = true;
            } else if (!isBlock) {
                drop = true;
                if (!pending.empty()) {
                    const size_t add = (size_t)(e - pe);
                    pending.refBases.insert(pending.refBases.end(), add, '.');
                    pending.GQs.insert(pending.GQs.end(), add, pending.GQs.empty() ? 0 : pending.GQs.back());
                    pending.DPs.insert(pending.DPs.end(), add, pending.DPs.empty() ? 0 : pending.DPs.back());
                    pending.end = (uint32_t)e;
                }
            } else if (pending.empty()) {
                fromRecord(ps);
                drop = true;
                stop = !first.empty();
            } else {
                fromRecord(pe);
                appendFrom(pending.refBases, first.refBases, 0);
                appendFrom(pending.GQs, first.GQs, 0);
                appendFrom(pending.DPs, first.DPs, 0);
                pending.end = (uint32_t)e;
                first.reset(first.end);
                drop = true;
            }
        } else {  // p < ps and pe < p: a pending block whose end lies below its start
            if (e <= ps) {
                drop = true;
            } else if (!isBlock) {
                first.reset((uint32_t)ps);
                stop = true;
            } else {
                fromRecord(ps);
                drop = true;
                stop = !first.empty();
            }
        }
        if (drop) {
            ++dropped;
            keep = stream->seek(0, 1);
        }
        if (stop) {
            remaining = !drop;
            break;
        }
    }
    if (!remaining && keep < ci->endOffset) remaining = true;
    if (stream->seek(keep, 0) < 0)
        throw RuntimeError(formatError("%s: Failed to read from temp file, %s\n", name.c_str(), stream->strerror()));
    if (dropped > 0) {
        // A loaded index counts chunks, not records: data that stays must keep a positive count.
        int n = dropped;
        if (remaining)
            n = std::min(n, ci->count - 1);
        else
            n = ci->count;
        ci->trim(std::max(n, 0), keep);
        if (!remaining) ci->count = 0;
    }
}

void GVCFWriter::merge(const std::string& file) {
    const bool wasEmpty = output->seek(0, 1) == 0;
    // A partial output without records may still hold boundary blocks (a shard inside one reference block), so
    // it is never skipped.
    std::unique_ptr<GenomeIndex> loaded(loadForMerge(file, false));
    IOHandle* opened = output->open(file.c_str(), "r");
    if (!opened)
        throw RuntimeError(
            formatError("%s: Failed to open file %s, %s\n", name.c_str(), file.c_str(), strerror(errno)));
    std::unique_ptr<IOHandle> in(opened);
    mergeHeader(in.get(), file, wasEmpty, true);

    auto invalid = [&]() {
        return RuntimeError(formatError("%s: Invalid FGQB line format in file %s\n", name.c_str(), file.c_str()));
    };
    std::string heldName;
    GQBlock held;
    if (!held.read(in.get(), heldName)) throw invalid();
    int64_t fgqbPos = in->seek(0, 1);  // just after the last boundary-block line read
    const std::vector<Contig> contigs = loaded->contigs;
    for (const Contig& c : contigs) {
        GenomeIndex::ContigIndex* ci = loaded->getContigIndex(c.name);
        if (!ci) continue;
        struct Release {
            GenomeIndex* index;
            GenomeIndex::ContigIndex* ci;
            ~Release() { index->releaseContigIndex(ci); }
        } release{loaded.get(), ci};
        Result r;
        struct Detach {
            Result& r;
            ~Detach() { r.ci = nullptr; }
        } detach{r};
        r.ci = ci;
        if (!heldName.empty() && ci->name != heldName) {
            // A boundary line of a later contig: this contig must hold no records.
            if (ci->count != 0 && ci->endOffset > ci->startOffset) throw invalid();
            continue;
        }
        if (!heldName.empty()) {
            r.first = std::move(held);
            heldName.clear();
        } else {
            r.first.reset(0);
        }
        held.reset(0);
        // Reads the boundary-block line at a position: one of this contig becomes last, one of a later contig is
        // held for it.
        auto readLast = [&](int64_t at) {
            if (in->seek(at, 0) < 0 || !held.read(in.get(), heldName)) throw invalid();
            if (heldName.empty()) return false;
            fgqbPos = in->seek(0, 1);
            if (ci->name != heldName) return false;
            r.last = std::move(held);
            held.reset(0);
            heldName.clear();
            return true;
        };
        if (ci->endOffset < ci->startOffset || ci->endOffset <= fgqbPos) {
            if (ci->endOffset >= ci->startOffset && (ci->endOffset != fgqbPos || ci->count != 0)) throw invalid();
            ci->count = 0;
            // Without records a contig may still hold two lines: its first block and, right after it, its last.
            if (!readLast(fgqbPos)) {
                std::swap(r.first, r.last);
                r.first.reset(0);
            }
        } else if (!readLast(ci->endOffset)) {
            // No last block of its own: the contig ends in this file, after its records.
            r.last.reset(UINT32_MAX - 1);
        }
        checkOrder(ci->name, file);
        merge(&r, in.get());
    }
}
