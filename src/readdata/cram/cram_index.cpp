/*
 * Loads, queries, builds, writes and compares .crai indexes. Loading inflates the text, and Parser
 * turns each line into an entry of a containment tree, one tree per reference slot. A region query
 * goes in two steps: cram_index_query picks a top-level starting entry, and cramIndexQueryChunks
 * walks the tree from there and merges the hits into chunks. Building goes the other way, scanning
 * the containers in file order and writing a text line for each slice or reference run. Slots and
 * nested arrays come from malloc and are released together by cram_index_free, so entry pointers
 * handed out by queries last only until then.
 */
#include "readdata/cram/cram_index.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/io/GzipHandle.h"
#include "base/io/IOHandle.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/cram_decode.h"

namespace {

// Adds an empty child to parent and returns it. Growing may move the parent's whole array, so
// pointers to earlier children are invalid after this call. The size goes 16, 32, 64, and growth
// starts one slot early: the 16th child already moves the array to 32.
CramIndexEntry* appendNested(CramIndexEntry* parent) {
    if (parent->nslice + 1 >= parent->nalloc) {
        const int n = parent->nalloc ? parent->nalloc * 2 : 16;
        auto* p = static_cast<CramIndexEntry*>(realloc(parent->e, sizeof(CramIndexEntry) * size_t(n)));
        if (!p) return nullptr;
        parent->e = p;
        parent->nalloc = n;
    }
    CramIndexEntry* e = &parent->e[parent->nslice++];
    *e = CramIndexEntry();
    return e;
}

// Frees the deeper arrays before the array that holds their owners. The entry itself stays usable
// as an empty one, which Parser relies on when it refills a slot.
void freeNested(CramIndexEntry* e) {
    for (int i = 0; i < e->nslice; ++i) freeNested(&e->e[i]);
    free(e->e);
    e->e = nullptr;
    e->nslice = e->nalloc = 0;
}

// Parses lines one by one into the slots.
struct Parser {
    // idx and n refer to the caller's variables, so the caller sees each reallocation and can free
    // a partly built index after a failure.
    Parser(CramIndexEntry*& idx, int& n) : idx(idx), n(n) {}
    CramIndexEntry*& idx;
    int& n;
    // The path from the current slot down to the entry added last. Only the array of the last
    // element kept on the path grows, and its former children have been popped by then, so no
    // pointer on the stack goes stale.
    std::vector<CramIndexEntry*> stack;
    int64_t lastOffset = 0;
    int lastSlice = 0, sliceNo = 0;
    // Starts at -1 to match the slot that start() opens, so leading unmapped lines go straight
    // into it.
    int curRef = -1;

    bool start() {
        // The old value of idx is overwritten without being freed, so it must not own an index at
        // this point.
        idx = static_cast<CramIndexEntry*>(calloc(1, sizeof(CramIndexEntry)));
        if (!idx) return false;
        n = 1;
        idx[0].refid = -1;
        idx[0].start = INT_MIN;
        idx[0].end = INT_MAX;
        stack.assign(1, &idx[0]);
        return true;
    }

    bool line(const char* text) {
        int refid, start, span, slice, len;
        long offset;
        // A line without six numbers is skipped, not treated as an error.
        if (sscanf(text, "%d%d%d%ld%d%d", &refid, &start, &span, &offset, &slice, &len) != 6) return true;
        if (refid < -1) {
            fprintf(stderr, "Malformed index file, refid %d\n", refid);
            return false;
        }
        // The end is inclusive: start 100 and span 50 give 149. The sum is made in 64 bits so that
        // it cannot overflow on the way.
        const int end = int(int64_t(start) + span - 1);
        // Has to run for each parsed line, whatever its reference, because the numbering depends
        // on the line before.
        craiSliceNumber(offset, slice, lastOffset, lastSlice, sliceNo);
        if (refid != curRef) {
            curRef = refid;
            if (refid + 1 >= n) {
                // Entries are plain data and may be moved by realloc. The stack still points into
                // the old array here, which is why it is reset below before its next use.
                auto* p = static_cast<CramIndexEntry*>(realloc(idx, sizeof(CramIndexEntry) * size_t(refid + 2)));
                if (!p) return false;
                for (int i = n; i < refid + 2; ++i) p[i] = CramIndexEntry();
                idx = p;
                n = refid + 2;
            }
            CramIndexEntry* slot = &idx[refid + 1];
            // A reference that comes back after another one starts again with an empty slot, so
            // its last run of lines is the one kept.
            freeNested(slot);
            slot->refid = refid;
            slot->start = INT_MIN;
            slot->end = INT_MAX;
            stack.assign(1, slot);
        }
        while (stack.size() > 1 && !(stack.back()->start <= start && end <= stack.back()->end)) stack.pop_back();
        // The stack now ends at the innermost entry that encloses the new one, or at the slot.
        // After 100-500 and 200-300, an entry 250-600 pops both and becomes a top-level one. Equal
        // ranges nest, which turns unmapped lines of the same start and span into a chain.
        CramIndexEntry* e = appendNested(stack.back());
        if (!e) return false;
        e->refid = refid;
        e->start = start;
        e->end = end;
        e->offset = offset;
        e->slice = slice;
        e->len = len;
        e->slice_no = sliceNo;
        stack.push_back(e);
        return true;
    }
};

// Packs the position as offset * 65536 + slice number: container offset 1000 and slice 2 give the
// chunk from 65536002 to 65536003.
void addChunk(const CramIndexEntry* e, std::vector<std::pair<uint64_t, uint64_t>>& v) {
    const uint64_t b = (uint64_t(e->offset) << 16) + uint64_t(e->slice_no);
    v.emplace_back(b, b + 1);
}

void walk(const CramIndexEntry* list, int count, int refid, int64_t s1, int64_t e,
          std::vector<std::pair<uint64_t, uint64_t>>& v) {
    for (int i = 0; i < count; ++i) {
        const CramIndexEntry* x = &list[i];
        // Stopping here relies on siblings being in ascending order of start, as in the index of a
        // sorted file.
        if (x->refid > refid || x->start > e) break;
        // Skipping an entry skips its children too; they lie within it and so end no later.
        if (x->refid < refid || uint32_t(x->end) < uint32_t(s1)) continue;
        addChunk(x, v);
        walk(x->e, x->nslice, refid, s1, e, v);
    }
}

}  // namespace

// For container and slice offsets (1000, 200), (1000, 200), (1000, 900), (5000, 180) the numbers
// are 0, 0, 1, 0: the reference runs of one slice share its number.
int craiSliceNumber(int64_t container, int slice, int64_t& prevContainer, int& prevSlice, int& sliceNo) {
    if (container == prevContainer) {
        if (slice != prevSlice) ++sliceNo;
    } else {
        sliceNo = 0;
    }
    prevContainer = container;
    prevSlice = slice;
    return sliceNo;
}

int cram_index_parse(CramIndexEntry** idx, int* n, const std::string& text) {
    Parser p(*idx, *n);
    if (!p.start()) return -1;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        // A line is cut to 4095 characters; pos still moves past the whole line, so the rest is
        // not taken for another one.
        const std::string line = text.substr(pos, std::min<size_t>(nl - pos, 4095));
        pos = nl + 1;
        if (!p.line(line.c_str())) {
            cram_index_free(*idx, *n);
            *idx = nullptr;
            *n = 0;
            return -1;
        }
    }
    return 0;
}

int cram_index_read(CramIndexEntry** idx, int* n, const char* path) {
    if (*idx) return 0;
    char name[4096];
    snprintf(name, sizeof name, "%s.crai", path);
    IOHandle* raw = IOHandle::create(name, "r");
    if (!raw) return -1;
    std::unique_ptr<GzipHandle> gz(new GzipHandle(raw));
    std::string text;
    char buf[65536];
    for (;;) {
        const int64_t r = gz->read(buf, sizeof buf);
        if (r < 0) {
            fprintf(stderr, "%s", formatError("Failed to read file %s\n", name));
            return -1;
        }
        if (r == 0) break;
        text.append(buf, size_t(r));
    }
    if (gz->close() < 0) {
        fprintf(stderr, "%s", formatError("Failed to read file %s\n", name));
        return -1;
    }
    return cram_index_parse(idx, n, text);
}

void cram_index_free(CramIndexEntry* idx, int n) {
    if (!idx) return;
    for (int i = 0; i < n; ++i) freeNested(&idx[i]);
    free(idx);
}

// Searches the top level only and returns the entry to start reading from, not necessarily one
// that covers pos. With 100-200 and 300-400, position 250 gives the first entry; a position past
// the end gives the last. from, if given, must be a top-level entry of the same slot.
CramIndexEntry* cram_index_query(CramIndexEntry* idx, int n, int refid, int pos, CramIndexEntry* from) {
    if (!idx || refid < -1 || refid + 1 >= n) return nullptr;
    CramIndexEntry* slot = &idx[refid + 1];
    CramIndexEntry* list = from ? from : slot->e;
    const int count = from ? int(slot->e + slot->nslice - from) : slot->nslice;
    if (!list || count <= 0) return nullptr;
    for (int i = 0; i < count; ++i) {
        if (pos < list[i].start) return i == 0 ? &list[0] : &list[i - 1];
        if (list[i].end >= pos) return &list[i];
    }
    return &list[count - 1];
}

// first should come from cram_index_query for the same reference. start is 0-based, hence the + 1
// against the 1-based entries. The return value is the number of chunks left in v.
int cramIndexQueryChunks(CramIndexEntry* idx, int n, int refid, int64_t start, int64_t end, CramIndexEntry* first,
                         std::vector<std::pair<uint64_t, uint64_t>>& v) {
    v.clear();
    if (refid < -1 || !first || refid + 1 >= n) return 0;
    const CramIndexEntry* slot = &idx[refid + 1];
    if (refid >= 0) {
        const int from = int(first - slot->e);
        if (from < 0 || from >= slot->nslice) return 0;
        walk(first, slot->nslice - from, refid, start + 1, end, v);
    } else {
        // The unmapped slices form a chain, each nested in the one before: the first entry and all below it.
        std::vector<const CramIndexEntry*> stack{first};
        while (!stack.empty()) {
            const CramIndexEntry* x = stack.back();
            stack.pop_back();
            addChunk(x, v);
            for (int i = x->nslice - 1; i >= 0; --i) stack.push_back(&x->e[i]);
        }
        if (v.empty()) return 0;
        // The first chunk is made open-ended, so reading goes on to the end of the file; the
        // chunks after it are absorbed below.
        v[0].second = UINT64_MAX;
    }
    if (v.size() < 2) return int(v.size());
    std::sort(v.begin(), v.end());
    // Drops chunks that end no later than one already kept, such as duplicates from one slice.
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto& c : v)
        if (kept.empty() || c.second > kept.back().second) kept.push_back(c);
    v.clear();
    for (const auto& c : kept) {
        // Chunks that touch are joined as well: slices 0 and 1 of one container become a single
        // chunk.
        if (!v.empty() && c.first <= v.back().second) v.back().second = std::max(v.back().second, c.second);
        else v.push_back(c);
    }
    return int(v.size());
}

int cram_index_seek(CramFd* fd, int refid, int pos) {
    CramIndexEntry* f = cram_index_query(fd->index, fd->index_sz, refid, pos, nullptr);
    if (!f) return -1;
    // When the absolute seek fails, as on a pipe, the second try skips forward by a relative
    // distance. That lands correctly only if the stream still stands at the first container.
    if (cram_seek(fd, f->offset, 0) < 0 && cram_seek(fd, f->offset - fd->first_container, 1) < 0) return -1;
    if (fd->ctr) {
        const CramContainer* c = fd->ctr;
        // Records of the current slice that were not handed out yet are counted as dropped before
        // the container goes.
        if (c->slice) fd->stats.dropped += std::max(0, c->slice_rec - c->curr_rec);
        cram_free_container(fd->ctr);
        fd->ctr = nullptr;
    }
    fd->eof = false;
    return 0;
}

int cram_index_build_text(CramFd* fd, std::string& text) {
    const bool check = getenv("cram_check_record_counter") != nullptr;
    int64_t rc = 0;
    if (cram_seek(fd, fd->first_container, 0) < 0) return -1;
    char line[256];
    for (;;) {
        CramContainer* c = cram_read_container(fd);
        // Null without an error flag is the normal end of the file.
        if (!c) return fd->err_flags ? -1 : 0;
        const int64_t hpos = cram_io_tell(fd->io);
        auto fail = [&](int flag) {
            fd->err_flags |= flag;
            cram_free_container(c);
            return -1;
        };
        CramBlock* b = cram_read_block(fd);
        if (!b) return fail(CRAMFD_FILE_ERROR);
        c->comp_hdr_block = b;
        if (b->content_type != COMPRESSION_HEADER) return fail(CRAMFD_FILE_ERROR);
        c->comp_hdr = cram_decode_compression_header(fd, b);
        if (!c->comp_hdr) return fail(CRAMFD_FILE_ERROR);
        if (check && !c->eof && rc != c->record_counter) {
            fprintf(stderr, "Assertion failed: rc == c->record_counter\n");
            return fail(CRAMFD_OTHER_ERROR);
        }
        for (int i = 0; i < c->num_landmarks; ++i) {
            const int64_t spos = cram_io_tell(fd->io);
            // A landmark is the slice's offset counted from the end of the container header, so it
            // must match the position actually reached.
            if (spos - c->offset - c->header_size != c->landmark[size_t(i)]) return fail(CRAMFD_FILE_ERROR);
            CramSlice* s = cram_read_slice(fd);
            if (!s) return fail(CRAMFD_FILE_ERROR);
            rc += s->hdr->num_records;
            const int64_t size = cram_io_tell(fd->io) - spos;
            const CramSliceHeader* h = s->hdr;
            if (h->ref_seq_id == -2) {
                if (!fd->ref_handle && !fd->no_ref) {
                    // The slice is not attached to the container yet, so fail would not free it.
                    cram_free_slice(s);
                    return fail(CRAMFD_REFERENCE_ERROR);
                }
                // The slice is lent to the container for decoding and detached again below;
                // otherwise freeing the container would free it a second time.
                c->slice = s;
                if (cram_decode_slice(fd, c, s, fd->header) == 0 && h->num_records > 0) {
                    size_t k = 0;
                    const std::vector<CramRecord>& r = s->crecs;
                    while (k < r.size()) {
                        size_t j = k;
                        // One line per run of equal references. Records at 100-150 and 120-300 on
                        // reference 0 and 5-60 on reference 1 give the spans 201 and 56. The start
                        // is that of the run's first record, which assumes position order within
                        // the run.
                        int64_t maxEnd = r[k].aend;
                        while (j < r.size() && r[j].ref_id == r[k].ref_id) maxEnd = std::max<int64_t>(maxEnd, r[j++].aend);
                        snprintf(line, sizeof line, "%d\t%d\t%d\t%ld\t%d\t%d\n", r[k].ref_id, r[k].apos,
                                 int(maxEnd - r[k].apos + 1), long(c->offset), c->landmark[size_t(i)], int(size));
                        text += line;
                        k = j;
                    }
                }
                c->slice = nullptr;
            } else {
                snprintf(line, sizeof line, "%d\t%d\t%d\t%ld\t%d\t%d\n", h->ref_seq_id, h->ref_seq_start,
                         h->ref_seq_span, long(c->offset), c->landmark[size_t(i)], int(size));
                text += line;
            }
            cram_free_slice(s);
        }
        if (cram_io_tell(fd->io) != hpos + c->length) return fail(CRAMFD_FILE_ERROR);
        cram_free_container(c);
    }
}

int cram_index_write(const std::string& file, const std::string& text) {
    gzFile gz = gzopen(file.c_str(), "wb");
    if (!gz) return -1;
    // A short write counts as failure. Data may still be buffered by zlib, so the result of
    // gzclose below matters as well.
    if (!text.empty() && gzwrite(gz, text.data(), unsigned(text.size())) != int(text.size())) {
        gzclose(gz);
        return -1;
    }
    const int r = gzclose(gz);
    if (r != Z_OK) {
        fprintf(stderr, "%s", formatError("Failed to write to file %s, %s\n", file.c_str(), zError(r)));
        return -1;
    }
    return 0;
}

int cram_index_build(CramFd* fd, const char* path) {
    // With ".crai" and the final zero, 4090 characters just fill the 4096-byte name buffer of
    // cram_index_read.
    if (strlen(path) > 4090) return -1;
    const std::string name = std::string(path) + ".crai";
    std::string text;
    // The text is complete before the file is opened, so a failed scan does not touch an existing
    // index.
    if (cram_index_build_text(fd, text) < 0) return -1;
    if (cram_index_write(name, text) < 0) {
        fprintf(stderr, "%s", formatError("Failed to open file %s, %s\n", name.c_str(), strerror(errno)));
        return -1;
    }
    return fd->err_flags ? -1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------

int cramfd_load_index(CramIndexEntry** entries, int* count, const char* path) {
    return cram_index_read(entries, count, path);
}

int cramfd_build_index(CramFd* fd, const char* path) { return cram_index_build(fd, path); }

void cramfd_free_index(CramIndexEntry* entries, int count) { cram_index_free(entries, count); }

// Compares the two indexes slot by slot; both must have at least nref slots. Trees are compared as
// flat lists with parents before children. A different entry count in a slot ends the comparison
// at once, even when all differences are to be printed.
int cramfd_index_compare(const CramIndexEntry* a, const CramIndexEntry* b, int nref, FILE* out) {
    const bool all = getenv("bam_index_cmp_print_all") != nullptr;
    bool first = true, bad = false;
    int64_t diff = 0;
    std::vector<const CramIndexEntry*> la, lb;
    auto flatten = [](const CramIndexEntry* slot, std::vector<const CramIndexEntry*>& out) {
        out.clear();
        std::vector<const CramIndexEntry*> stack;
        // Children are pushed in reverse so that they are popped in their own order.
        for (int i = slot->nslice - 1; i >= 0; --i) stack.push_back(&slot->e[i]);
        while (!stack.empty()) {
            const CramIndexEntry* e = stack.back();
            stack.pop_back();
            out.push_back(e);
            for (int i = e->nslice - 1; i >= 0; --i) stack.push_back(&e->e[i]);
        }
    };
    for (int i = 0; i < nref; ++i) {
        flatten(&a[i], la);
        flatten(&b[i], lb);
        if (la.size() != lb.size()) {
            fprintf(out, "< index[%d] slice size %d\n", i, int(la.size()));
            fprintf(out, "> index[%d] slice size %d\n", i, int(lb.size()));
            return -1;
        }
        for (size_t j = 0; j < la.size(); ++j) {
            const CramIndexEntry* x = la[j];
            const CramIndexEntry* y = lb[j];
            if (first) {
                // The first pair sets the expected distance between the files: offsets 1000 and
                // 1200 give -200, and the later pairs must show the same. This lets two files
                // match whose headers differ in size.
                diff = x->offset - y->offset;
                first = false;
                continue;
            }
            if (x->offset - y->offset == diff && x->refid == y->refid && x->end == y->end && x->slice == y->slice)
                continue;
            fprintf(out, "< index[%d][%d] %d\t%d\t%d\t%ld\t%d\t%d\n", i, int(j), x->refid, x->start, x->end,
                    long(x->offset), x->slice, x->len);
            fprintf(out, "> index[%d][%d] %d\t%d\t%d\t%ld\t%d\t%d\n", i, int(j), y->refid, y->start, y->end,
                    long(y->offset), y->slice, y->len);
            bad = true;
            if (!all) return -1;
        }
    }
    return bad ? -1 : 0;
}
