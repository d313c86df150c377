/*
 * Turns haplotypes and realigned reads into BAM records tagged with their region, and writes them
 * in one fixed record order. A record is built from a HapRead or RealignedRead, enters a heap
 * through push, and leaves it through flushBefore, smallest first. Writers copied from a main
 * writer borrow its header and produce shard files, which merge (one piece after another, dropping
 * repeated regions) or mergeSorted (a many-way merge) copies into the open output and then
 * deletes. recordLess gives the order for both the heap and the many-way merge, so the two must
 * keep sharing it. open must come before any flushing, merging or close.
 */
#include "algo/vcall/HapBamWriter.h"

#include "base/Exception.h"
#include "readdata/bam/BAMHandle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

// The condition's text becomes the exception message, so a broken invariant stops the run with a
// RuntimeError.
void check(bool ok, const char* condition) {
    if (!ok) throw RuntimeError(condition);
}

// Heap comparator: the smallest record in record order on top.
bool heapAfter(const bam1_t* a, const bam1_t* b) { return HapBamWriter::recordLess(b, a); }

// The "ZH" text of a merged record ("A<start>_<end>_H<n>").
const char* regionTag(const bam1_t* b) {
    // The returned text lies inside the record's own data, so it is valid only until b is read
    // into again or destroyed.
    const uint8_t* tagAI = bam_aux_find(b, "ZH");
    check(tagAI != nullptr, "tagAI");
    const char* aiStr = bam_aux_string(tagAI);
    check(aiStr != nullptr, "aiStr");
    check(*aiStr == 'A', "*aiStr == 'A'");
    return aiStr;
}

// The length passed on includes the terminating NUL, which a Z tag stores with its text.
void pushText(bam1_t* b, const char tag[2], const char* text) {
    if (bam_aux_push(b, tag, 'Z', (int)strlen(text) + 1, text) < 0) throw std::bad_alloc();
}

// The cause of a failure whose text the file layer has already formatted as a message about path ("Error: Failed
// to open <path>: <cause>"), so that the message raised here names the path once.
std::string causeOf(const char* what, const std::string& path) {
    // With path a.bam, "Error: Failed to open a.bam: No such file" plus a newline becomes "No such
    // file". At most one lead is removed, and text that doesn't match is kept apart from its
    // trailing newlines.
    std::string s = what ? what : "";
    if (s.compare(0, 7, "Error: ") == 0) s.erase(0, 7);
    for (const char* lead : {"Failed to open ", "Failed to write to ", "Failed to read "}) {
        const std::string prefix = lead + path + ": ";
        if (s.compare(0, prefix.size(), prefix) == 0) {
            s.erase(0, prefix.size());
            break;
        }
    }
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// HapRead

HapRead::HapRead(const Haplotype& h, const Read& templ) : Read(templ) {
    // The template supplies whatever is not overwritten below. Bases and CIGAR are borrowed from
    // the haplotype, which must therefore outlive this object; only the constant qualities are
    // owned.
    name = "HAPLOTYPE";
    bases = h.bases;
    len = (int)h.length;
    ownedQuals_.reset(new uint8_t[h.length ? h.length : 1]);
    memset(ownedQuals_.get(), 40, h.length);
    quals = ownedQuals_.get();
    pos = mpos = (uint32_t)h.loc.start;
    end = (uint32_t)h.loc.end;
    mapq = 60;
    status = 0;
    flag = 0x40;
    isize = 0;
    // The CIGAR stays the haplotype's; a leading deletion is not a record's start, so it moves the position.
    size_t first = 0;
    // A haplotype at 100 with CIGAR 3D20M gives pos 103 and CIGAR 20M. mpos keeps 100, since it
    // was set before the shift, and end is unaffected.
    while (first < h.cigar.size() && Cigar::opCode(h.cigar[first]) == Cigar::D) {
        pos += Cigar::opLength(h.cigar[first]);
        first++;
    }
    cigar = const_cast<uint32_t*>(h.cigar.data() + first);
    n_cigar = (int)(h.cigar.size() - first);
}

HapRead::~HapRead() = default;

// ---------------------------------------------------------------------------------------------------------------
// RealignedRead

void RealignedRead::copyFrom(const Read& r, int soff, int length) {
    // Reads that decode on demand keep their bases elsewhere: take them through the accessors.
    const char* b = r.getBases();
    const uint8_t* q = r.getQuals();
    // The pointers are moved, not the data: bases and qualities still belong to r, whose buffers
    // must stay alive as long as this read does.
    bases = b ? b + soff : nullptr;
    quals = q ? q + soff : nullptr;
    len = length;
}

void RealignedRead::softClipEndInsertions() {
    if (ownedCigar_.empty()) return;
    if (Cigar::opCode(ownedCigar_.back()) == Cigar::I) ownedCigar_.back() = Cigar::make(Cigar::opLength(ownedCigar_.back()), Cigar::S);
    if (Cigar::opCode(ownedCigar_.front()) == Cigar::I)
        ownedCigar_.front() = Cigar::make(Cigar::opLength(ownedCigar_.front()), Cigar::S);
}

RealignedRead::RealignedRead(ReadClip& clip, uint32_t start, const Cigar& c, int hapIndex, bool softClipEnds)
    : Read(*clip.read), haplotypeIndex(hapIndex) {
    // end starts at pos and grows with each operation that consumes reference. With start 100 and
    // CIGAR 2D5M1I the read gets pos 102, end 107 and CIGAR 5M1I, or 5M1S when the ends are
    // soft-clipped.
    pos = end = start;
    ownedCigar_.reserve(c.size());
    for (uint32_t op : c) {
        const uint32_t code = Cigar::opCode(op), n = Cigar::opLength(op);
        // As long as nothing has been kept, a deletion only moves the start, because a record
        // can't begin with one.
        if (ownedCigar_.empty() && code == Cigar::D) {
            pos += n;
            end += n;
            continue;
        }
        ownedCigar_.push_back(op);
        if (Cigar::consumesReference(code)) end += n;
    }
    if (softClipEnds) softClipEndInsertions();
    // Taken only once the vector has its final content, as a reallocation would leave the pointer
    // dangling.
    cigar = ownedCigar_.data();
    n_cigar = (int)ownedCigar_.size();
    // Must run before the clip is rewritten: it needs the old read and the old offsets. From then
    // on the clip points at this object, with offsets counted from its first base, so this object
    // must not be moved or destroyed while the clip is in use.
    copyFrom(*clip.read, clip.soff, clip.eoff - clip.soff);
    clip.read = this;
    clip.soff = 0;
    clip.eoff = len;
    clip.sloc = pos;
    clip.eloc = end;
}

RealignedRead::RealignedRead(ReadClip clip, bool softClipEnds) : Read(*clip.read), haplotypeIndex(-1) {
    // Walks the original CIGAR and keeps the part inside the clip's window, which is [sloc, eloc)
    // on the reference and [soff, eoff) on the read. Soft-clipped bases that the window includes
    // become M. For a read at 100 with 5S10M and a window of [97, 110) and [2, 15), it appends 3M
    // and then 10M.
    const Read& r = *clip.read;
    const int64_t soff = clip.soff, eoff = clip.eoff;
    int64_t sloc = clip.sloc, eloc = clip.eloc;
    int64_t refPos = r.pos, queryPos = 0;
    bool leading = true;  // only hard clips so far
    Cigar out;
    for (int i = 0; i < r.n_cigar; i++) {
        const uint32_t code = Cigar::opCode(r.cigar[i]);
        const int64_t L = Cigar::opLength(r.cigar[i]);
        // Hard-clipped bases are not in the read, so neither position moves, and a soft clip after
        // them still counts as leading.
        if (code == Cigar::H) continue;
        uint32_t outCode = code;
        int64_t opRefStart = refPos, opQStart = queryPos, opRefEnd, opQEnd;
        if (code == Cigar::S && leading) {
            leading = false;
            if (sloc < refPos) {
                // The window holds clipped bases: they stand on the reference positions before the alignment.
                refPos -= L;
                opRefStart = refPos;
                // x is the reference position of the base at soff if the clipped bases run
                // gaplessly up to the alignment: 2 + 95 - 0 = 97 in the example above.
                const int64_t x = soff + refPos - queryPos;
                if (x >= sloc) {
                    check(x == sloc, "clip.sloc == sloc + clip.soff - soff");
                } else {
                    // The first kept base would stand left of the window, so the window moves to x
                    // and keeps its reference length. The shifted sloc and eloc are also what pos
                    // and end receive at the bottom.
                    check(eloc < sloc + L, "clip.eloc < clip.sloc + opl");
                    eloc = x + (eloc - sloc);
                    sloc = x;
                }
                outCode = Cigar::M;
                opRefEnd = refPos + L;
                opQEnd = queryPos + L;
            } else {
                // A soft clip outside the window uses up read bases but no reference, and adds
                // nothing to the new CIGAR.
                queryPos += L;
                continue;
            }
        } else if (code == Cigar::S) {
            if (refPos < eloc) {
                // The window must end on the same gapless diagonal. For 10M5S at 100 with eoff 13,
                // refPos is 110 and queryPos 10, so eloc must be 113, and 3 clipped bases become
                // M.
                check(eoff + refPos - queryPos == eloc, "clip.eloc == sloc + clip.eoff - soff");
                outCode = Cigar::M;
                opRefEnd = refPos + L;
                opQEnd = queryPos + L;
            } else {
                queryPos += L;
                continue;
            }
        } else {
            leading = false;
            opRefEnd = refPos + (Cigar::consumesReference(code) ? L : 0);
            opQEnd = queryPos + (Cigar::consumesQuery(code) ? L : 0);
        }
        // Both coordinates are tested here and in the skip below, because an insertion has no
        // reference width and a deletion no read width; one coordinate alone could drop an
        // operation lying on the window's edge.
        if (opRefStart >= eloc && opQStart >= eoff) break;
        refPos = opRefEnd;
        queryPos = opQEnd;
        if (opRefEnd <= sloc && opQEnd <= soff) continue;
        // The overlap is measured on the reference first. An insertion gives 0 there, so its
        // length comes from the read offsets instead.
        int64_t opl = std::min(opRefEnd, eloc) - std::max(opRefStart, sloc);
        if (opl == 0) opl = std::min(opQEnd, eoff) - std::max(opQStart, soff);
        check(opl > 0, "opl > 0");
        out.append((uint32_t)opl, outCode);
    }
    ownedCigar_.assign(out.begin(), out.end());
    if (softClipEnds) softClipEndInsertions();
    cigar = ownedCigar_.data();
    n_cigar = (int)ownedCigar_.size();
    pos = (uint32_t)sloc;
    end = (uint32_t)eloc;
    copyFrom(r, clip.soff, clip.eoff - clip.soff);
}

RealignedRead::~RealignedRead() = default;

// The read group is appended after the base class has built the record, since a tag can only be
// added to a finished record.
void RealignedRead::toBam(bam1_t* b) const {
    Read::toBam(b);
    if (rg) pushText(b, "RG", rg->id);
}

// ---------------------------------------------------------------------------------------------------------------
// HapBamWriter

HapBamWriter::HapBamWriter(const ReadFileHeader& inputHeader, BamHeaderSpec& spec,
                           const std::map<std::string, std::string>& opts)
    : options(opts) {
    // Set before the header is built from spec, so the caller's spec is changed too.
    spec.rgLines = inputHeader.rgLines;
    header = buildOutputHeader(spec);
}

// A shard writer shares the header pointer without owning it, so it must not outlive the writer it
// was copied from.
HapBamWriter::HapBamWriter(const HapBamWriter& o) : header(o.header), options(o.options), shardMode(true) {}

HapBamWriter::~HapBamWriter() {
    // Records still pending are freed, not written.
    for (bam1_t* b : pending) bam_destroy(b);
    delete writer;
    if (!shardMode && header) bam_header_destroy(header);
}

void HapBamWriter::open(const char* path) {
    delete writer;
    writer = nullptr;
    // Held locally until the open succeeds, so a failure frees it and leaves writer null.
    std::unique_ptr<ReadWriter> w(newReadWriter(path, nullptr, options, "bam"));
    try {
        w->open(path, header, 1, shardMode ? 0 : 1);
    } catch (const RuntimeError& e) {
        throw RuntimeError(formatError("Failed to write to %s: %s\n", path, causeOf(e.what(), path).c_str()));
    }
    writer = w.release();
    // Unplaced records have tid -1, so -2 matches no record and the first merged piece has nothing
    // skipped.
    lastTid = -2;
}

void HapBamWriter::writeRecord(const bam1_t* b) {
    if (writer->write(b) < 0)
        throw RuntimeError(formatError("Failed to write to %s: %s\n", writer->openedPath.c_str(),
                                       causeOf(writer->errorText(), writer->openedPath).c_str()));
}

// Takes ownership of b at once, even when the vector can't grow.
void HapBamWriter::push(bam1_t* b) {
    try {
        pending.push_back(b);
    } catch (...) {
        bam_destroy(b);
        throw;
    }
    std::push_heap(pending.begin(), pending.end(), heapAfter);
}

// The limit is exclusive: with 500, a record at 499 is written and one at 500 waits, as another
// record at 500 that sorts earlier may still be pushed. Only the position of the top record is
// compared, not its reference sequence.
void HapBamWriter::flushBefore(int limit) {
    check(writer != nullptr, "writer != nullptr");
    while (!pending.empty() && pending.front()->core.pos < limit) {
        std::pop_heap(pending.begin(), pending.end(), heapAfter);
        bam1_t* b = pending.back();
        pending.pop_back();
        // Freed whatever the write gives: the record has left the heap.
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(b, bam_destroy);
        writeRecord(b);
    }
}

void HapBamWriter::close() {
    check(writer != nullptr, "writer != nullptr");
    if (shardMode) flushBefore(INT32_MAX);
    std::unique_ptr<ReadWriter> w(writer);
    // Cleared before closing, so a failed close can't leave a pointer to a freed writer behind.
    writer = nullptr;
    if (w->close() < 0)
        throw RuntimeError(formatError("Failed to write to %s: %s\n", w->openedPath.c_str(),
                                       causeOf(w->errorText(), w->openedPath).c_str()));
}

// Appends a piece without sorting it, so pieces must arrive in output order. The file is deleted
// only after it has been read and copied without error.
void HapBamWriter::merge(const char* path) {
    check(writer != nullptr, "writer != nullptr");
    std::unique_ptr<BAMHandle> in;
    try {
        in.reset(openBamHandle(path, nullptr, 0));
    } catch (const RuntimeError& e) {
        throw RuntimeError(formatError("Failed to read %s: %s\n", path, causeOf(e.what(), path).c_str()));
    }
    if (in->rewind() < 0) throw RuntimeError(formatError("Failed to read %s: %s\n", path, causeOf(in->errorText(), path).c_str()));
    bam1_t* b = bam_init();
    if (!b) throw std::bad_alloc();
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> record(b, bam_destroy);
    // A leading record is dropped only when its region is one the previous piece wrote: each piece writes the
    // regions that start in it, so a region that merely overlaps the previous piece's last one (the tumor/normal
    // callers' regions do) is a region of its own, which dropping by position lost.
    auto regionKey = [](const char* tag) {
        // "A900_1100_H2" gives "A900_1100", so all records of a region share one key whatever
        // their haplotype.
        const char* first = strchr(tag, '_');
        const char* second = first ? strchr(first + 1, '_') : nullptr;
        return second ? std::string(tag, size_t(second - tag)) : std::string(tag);
    };
    std::unordered_set<std::string> written;
    bool skipping = true, any = false;
    int r;
    while ((r = in->bam_read1(b)) > 0) {
        any = true;
        const char* tag = regionTag(b);
        if (skipping && b->core.tid == lastTid) {
            const long n = strtol(tag + 1, nullptr, 10);
            // If the previous piece wrote A900_1100, a leading A900_1100_H0 is dropped, as 900 <
            // 1100 and the key is known. A leading A1000_1300_H0 is kept, and it ends the skipping
            // for the rest of this piece.
            if (n < lastEnd && lastRegions.count(regionKey(tag))) continue;
            skipping = false;
        }
        writeRecord(b);
        written.insert(regionKey(tag));
    }
    if (r < 0 || in->error()) throw RuntimeError(formatError("Failed to read %s: %s\n", path, causeOf(in->errorText(), path).c_str()));
    if (any) {
        // Uses the last record read, which b still holds, to set the state the next merge compares
        // against: "A900_1100_H2" gives a lastEnd of 1100.
        const char* tag = regionTag(b);
        const char* underscore = strchr(tag, '_');
        lastTid = b->core.tid;
        lastEnd = underscore ? (int32_t)strtol(underscore + 1, nullptr, 10) : 0;
        lastRegions.swap(written);
    }
    in.reset();
    unlink(path);
}

// Each input must already be sorted by recordLess. No record is dropped here, unlike in merge, and
// the inputs are deleted after a successful merge.
void HapBamWriter::mergeSorted(const std::vector<std::string>& paths) {
    check(writer != nullptr, "writer != nullptr");
    constexpr size_t kMaxOpen = 256;
    std::vector<std::string> list = paths;
    int round = 0;
    // Each round replaces 256 files with one, which bounds the number of inputs open at once. 600
    // paths become 345 and then 90, which the code below merges directly. The nested call gets
    // exactly 256 paths, so it doesn't enter this loop again.
    while (list.size() > kMaxOpen) {
        // Merge the first kMaxOpen files into one temporary shard file and put it in their place.
        std::vector<std::string> head(list.begin(), list.begin() + kMaxOpen);
        const std::string tmp = list.front() + ".m" + std::to_string(round++) + ".bam";
        HapBamWriter part(*this);
        part.open(tmp.c_str());
        part.mergeSorted(head);
        part.close();
        list.erase(list.begin(), list.begin() + kMaxOpen);
        list.insert(list.begin(), tmp);
    }
    struct Source {
        std::unique_ptr<BAMHandle> in;
        bam1_t* rec = nullptr;
        std::string path;
    };
    std::vector<Source> sources(list.size());
    // The records are raw pointers, so they must be freed on both the normal and the failing path.
    auto destroyAll = [&]() {
        for (Source& s : sources)
            if (s.rec) bam_destroy(s.rec);
    };
    try {
        auto readNext = [&](Source& s) {
            const int r = s.in->bam_read1(s.rec);
            // Zero means the end of the file, but it is accepted only if the handle reports no
            // error.
            if (r < 0 || s.in->error())
                throw RuntimeError(formatError("Failed to read %s: %s\n", s.path.c_str(),
                                               causeOf(s.in->errorText(), s.path).c_str()));
            return r > 0;
        };
        std::vector<size_t> heap;
        // The heap holds source indexes, ordered by each source's current record; the arguments
        // are swapped so that the smallest comes out first.
        auto after = [&](size_t x, size_t y) { return recordLess(sources[y].rec, sources[x].rec); };
        for (size_t i = 0; i < list.size(); ++i) {
            Source& s = sources[i];
            s.path = list[i];
            try {
                s.in.reset(openBamHandle(s.path.c_str(), nullptr, 0));
            } catch (const RuntimeError& e) {
                throw RuntimeError(formatError("Failed to read %s: %s\n", s.path.c_str(), causeOf(e.what(), s.path).c_str()));
            }
            if (s.in->rewind() < 0)
                throw RuntimeError(formatError("Failed to read %s: %s\n", s.path.c_str(),
                                               causeOf(s.in->errorText(), s.path).c_str()));
            s.rec = bam_init();
            if (!s.rec) throw std::bad_alloc();
            // An empty input never enters the heap, yet its file is still deleted at the end.
            if (readNext(s)) heap.push_back(i);
        }
        std::make_heap(heap.begin(), heap.end(), after);
        while (!heap.empty()) {
            // The index moves behind the heap before its record is overwritten by the next read.
            // Reading while it was still inside would change a key under the heap and break the
            // order.
            std::pop_heap(heap.begin(), heap.end(), after);
            const size_t i = heap.back();
            writeRecord(sources[i].rec);
            if (readNext(sources[i])) std::push_heap(heap.begin(), heap.end(), after);
            else heap.pop_back();
        }
    } catch (...) {
        destroyAll();
        throw;
    }
    destroyAll();
    for (Source& s : sources) {
        s.in.reset();
        unlink(s.path.c_str());
    }
}

bool HapBamWriter::recordLess(const bam1_t* a, const bam1_t* b) {
    const bam1_core_t &x = a->core, &y = b->core;
    if (x.tid != y.tid) return x.tid < y.tid;
    if (x.pos != y.pos) return x.pos < y.pos;
    // At the same position, forward-strand records come before reverse ones.
    if ((x.flag & 0x10) != (y.flag & 0x10)) return (x.flag & 0x10) < (y.flag & 0x10);
    if (int c = strcmp(bam_get_qname(a), bam_get_qname(b))) return c < 0;
    if (x.flag != y.flag) return x.flag < y.flag;
    if (x.qual != y.qual) return x.qual < y.qual;
    if (x.mtid != y.mtid) return x.mtid < y.mtid;
    if (x.mpos != y.mpos) return x.mpos < y.mpos;
    if (x.isize != y.isize) return x.isize < y.isize;
    // Records equal in every key (the haplotypes of a region) still need one order, so that the file does not
    // depend on the heap's history (how many regions a shard held): their bytes decide.
    const int n = std::min(a->data_len, b->data_len);
    if (int c = memcmp(a->data, b->data, (size_t)n)) return c < 0;
    return a->data_len < b->data_len;
}

// The caller owns the returned record. Until release, the smart pointer frees it if a step throws.
bam1_t* HapBamWriter::haplotypeRecord(const Haplotype& h, const Read& templ, uint32_t s, uint32_t e, size_t index) {
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam_init(), bam_destroy);
    if (!b) throw std::bad_alloc();
    HapRead(h, templ).toBam(b.get());
    // No record may start before its region, so a flush up to the region's start can't have passed
    // a position that one of its records still needs.
    check(b->core.pos >= (int)s, "b->core.pos >= (int)s");
    char text[96];
    snprintf(text, sizeof text, "A%u_%u_H%zu", s, e, index);
    pushText(b.get(), "ZH", text);
    return b.release();
}

bam1_t* HapBamWriter::readRecord(const RealignedRead& r, uint32_t s, uint32_t e, size_t clipIndex,
                                 const double* likelihoods, int nHaplotypes) {
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam_init(), bam_destroy);
    if (!b) throw std::bad_alloc();
    r.toBam(b.get());
    check(b->core.pos >= (int)s, "b->core.pos >= (int)s");
    char text[128];
    // A read built without a haplotype has index -1 and is tagged like "A100_250_H-1"; merge cuts
    // its region key before that part.
    snprintf(text, sizeof text, "A%u_%u_H%d", s, e, r.haplotypeIndex);
    pushText(b.get(), "ZH", text);
    snprintf(text, sizeof text, "A%u_%u_H%d_R%zu", s, e, r.haplotypeIndex, clipIndex);
    pushText(b.get(), "ZR", text);
    // Replaces the quality that toBam stored, so it has to follow that call.
    b->core.qual = readMappingQuality(likelihoods, nHaplotypes, r.mapq);
    return b.release();
}

uint8_t HapBamWriter::readMappingQuality(const double* lk, int n, uint8_t ownMapq) {
    if (n <= 0 || !lk) return ownMapq;
    // The sign of a NaN in the first entry selects the result: negative keeps the read's own
    // quality, positive gives 0.
    if (std::isnan(lk[0])) return std::signbit(lk[0]) ? ownMapq : 0;
    // With no second haplotype to compare against, the read gets the top value. The cap is 254
    // because 255 means "not available" in BAM.
    if (n == 1) return 254;
    // Keeps the two largest values in one pass. Equal best values fill both places, so a tie gives
    // a difference of 0 and quality 0. A NaN after the first entry fails both comparisons and is
    // ignored.
    double best = -INFINITY, second = -INFINITY;
    for (int i = 0; i < n; i++) {
        if (lk[i] > best) {
            second = best;
            best = lk[i];
        } else if (lk[i] > second) {
            second = lk[i];
        }
    }
    const double diff = best - second;
    // If every value is minus infinity, the difference is NaN and the read gets 0. If just one is
    // finite, the difference is infinite and it gets 254.
    if (std::isnan(diff) || std::isnan(best)) return 0;
    if (std::isinf(diff)) return 254;
    // Values of -3.2 and -5.0 differ by 1.8 and give 18; a difference of 26 would give 260 and is
    // clamped to 254, which also keeps the cast in range.
    const double q = std::round(10 * diff);
    return (uint8_t)std::clamp(q, 0.0, 254.0);
}
