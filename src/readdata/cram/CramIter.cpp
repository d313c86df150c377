// Record iteration of a reading descriptor, container and slice seeks, and positions.

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

#include "base/io/IOHandle.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/SamHeaderInfo.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/reads/BamRecord.h"

namespace {

int64_t containerEnd(const CramContainer* c) { return c->offset + c->header_size + c->length; }

// Reads and decodes the compression header block that follows a container header.
int readCompressionHeader(CramFd* fd, CramContainer* c) {
    CramBlock* b = cram_read_block(fd);
    if (!b) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    if (b->content_type != COMPRESSION_HEADER) {
        cram_free_block(b);
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    c->comp_hdr_block = b;
    c->comp_hdr = cram_decode_compression_header(fd, b);
    return c->comp_hdr ? 0 : -1;
}

int64_t remaining(const CramContainer* c) {
    return c && c->slice ? std::max(0, c->slice_rec - c->curr_rec) : 0;
}

void keepContainer(CramFd* fd, CramContainer* c) {
    if (fd->ctr_kept != c) cram_free_container(fd->ctr_kept);
    fd->ctr_kept = c;
}

enum ScanStatus { kScanRead = 0, kScanPast = 1, kScanEnd = 2, kScanError = 3 };

// The next container with records that may hold reads of the range (all of them without a range), its
// compression header decoded; null with the status saying why.
CramContainer* nextContainer(CramFd* fd, ScanStatus& status) {
    const int R = fd->range_refid;
    for (;;) {
        const int64_t P = cram_io_tell(fd->io);
        // A container already seen is judged by its extent without reading it.
        if (R != -2) {
            auto it = fd->extents.find(P);
            if (it != fd->extents.end()) {
                const CramExtent& e = it->second;
                if (e.ref_id >= 0 && R >= 0 && (e.ref_id > R || (e.ref_id == R && e.start > fd->range_end))) {
                    status = kScanPast;
                    return nullptr;
                }
            }
        }
        CramContainer* c = cram_read_container(fd);
        if (!c) {
            status = fd->err_flags ? kScanError : kScanEnd;
            return nullptr;
        }
        if (R != -2 && c->ref_seq_id != -2 && !fd->extents.count(P))
            fd->extents[P] = {c->ref_seq_id, c->ref_seq_start, c->ref_seq_start + c->ref_seq_span - 1};
        bool skip = c->num_records == 0 || c->length == 0;
        if (!skip && R != -2) {
            const int cid = c->ref_seq_id;
            const int64_t cs = c->ref_seq_start, ce = int64_t(c->ref_seq_start) + c->ref_seq_span - 1;
            bool past = false;
            if (cid == -2) {
            } else if (cid < 0) {
                past = R >= 0;
            } else if (R == -1 || cid < R) {
                skip = true;
            } else if (cid > R) {
                past = true;
            } else if (ce < fd->range_start) {
                skip = true;
            } else if (cs > fd->range_end) {
                past = true;
            }
            if (past) {
                cram_seek(fd, c->offset, 0);
                cram_free_container(c);
                status = kScanPast;
                return nullptr;
            }
        }
        if (skip) {
            const int64_t end = containerEnd(c);
            cram_free_container(c);
            if (cram_seek(fd, end, 0) < 0) {
                fd->err_flags |= CRAMFD_FILE_ERROR;
                status = kScanError;
                return nullptr;
            }
            continue;
        }
        if (readCompressionHeader(fd, c) < 0) {
            cram_free_container(c);
            status = kScanError;
            return nullptr;
        }
        status = kScanRead;
        return c;
    }
}

bool scanTables(CramSlice* s, int n, int R);

void releaseSlice(CramContainer* c) {
    if (c->slice_hold) c->slice_hold.reset();
    else cram_free_slice(c->slice);
    c->slice = nullptr;
}

// A slice of another reference than the range's is dropped without its records.
bool dropsSlice(CramFd* fd, const CramSliceHeader* h) {
    return fd->range_refid != -2 && h->ref_seq_id != -2 && h->ref_seq_id != fd->range_refid &&
           !(fd->range_refid == -1 && h->ref_seq_id < 0);
}

// Marks a slice as being decoded by this descriptor, and clears the mark (waking those who wait) when done.
struct LoadingMark {
    CramSliceShare* share = nullptr;
    CramSliceShare::Key key{};
    ~LoadingMark() {
        if (!share) return;
        std::lock_guard<std::mutex> lock(share->lock);
        share->loading.erase(key);
        share->done.notify_all();
    }
};

// Reads and decodes slice idx of the current container. 0 or -1.
int loadSlice(CramFd* fd, CramContainer* c, int idx, const char* readFail, const char* decodeFail) {
    releaseSlice(c);
    c->curr_rec = c->slice_rec = 0;
    if (idx < 0 || idx >= c->num_landmarks) return -1;
    // A slice that a duplicate of this descriptor holds is taken as it is; one that a duplicate is decoding is
    // waited for.
    LoadingMark mark;
    if (CramSliceShare* share = fd->slice_share.get()) {
        const CramSliceShare::Key key{c->offset, idx, (fd->decode_md ? 1 : 0) | (fd->no_ref ? 2 : 0) | (fd->ignore_md5 ? 4 : 0)};
        std::unique_lock<std::mutex> lock(share->lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        for (;;) {
            auto it = share->slices.find(key);
            if (it != share->slices.end()) {
                if (std::shared_ptr<CramSlice> held = it->second.lock()) {
                    c->curr_slice = idx + 1;
                    if (dropsSlice(fd, held->hdr)) {
                        fd->stats.dropped += held->hdr->num_records;
                        return 1;
                    }
                    c->slice_hold = std::move(held);
                    c->slice = c->slice_hold.get();
                    c->slice_rec = c->slice->hdr->num_records;
                    return 0;
                }
                share->slices.erase(it);
            }
            // A wait is bounded, and never for this thread's own decoding (a task run while it waits for
            // reference bases may read the file too): past it, the slice is decoded here as well.
            auto busy = share->loading.find(key);
            if (busy == share->loading.end()) {
                share->loading[key] = std::this_thread::get_id();
                mark.share = share;
                mark.key = key;
                break;
            }
            if (busy->second == std::this_thread::get_id() ||
                share->done.wait_until(lock, deadline) == std::cv_status::timeout)
                break;
        }
    }
    const int64_t pos = c->offset + c->header_size + c->landmark[size_t(idx)];
    if (cram_io_tell(fd->io) != pos && cram_seek(fd, pos, 0) < 0) {
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    CramSlice* s = cram_read_slice(fd);
    c->curr_slice = idx + 1;
    if (!s) {
        if (readFail) fprintf(stderr, "%s", readFail);
        fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    if (dropsSlice(fd, s->hdr)) {
        fd->stats.dropped += s->hdr->num_records;
        cram_free_slice(s);
        return 1;
    }
    // A multi-reference slice may be rewritten by its decoding for the range being read: it stays this
    // descriptor's own.
    const bool shareable = mark.share && s->hdr->ref_seq_id != -2;
    if (cram_decode_slice(fd, c, s, fd->header) != 0) {
        fprintf(stderr, "%s", decodeFail);
        cram_free_slice(s);
        if (!fd->err_flags) fd->err_flags |= CRAMFD_FILE_ERROR;
        else fd->err_flags |= CRAMFD_FILE_ERROR;
        return -1;
    }
    c->slice_rec = s->hdr->num_records;
    s->last_apos = s->hdr->ref_seq_start;
    if (shareable) {
        // Shared slices are read only from here on: their scan tables are built now.
        const int n = int(s->crecs.size());
        if (n > 0 && s->crecs[0].ref_id >= 0) scanTables(s, n, s->crecs[0].ref_id);
        else s->scan_ends_none = true;
        c->slice_hold = std::shared_ptr<CramSlice>(s, cram_free_slice);
        c->slice = s;
        std::lock_guard<std::mutex> lock(mark.share->lock);
        mark.share->slices[mark.key] = c->slice_hold;
        if (mark.share->slices.size() > 256) {
            for (auto it = mark.share->slices.begin(); it != mark.share->slices.end();)
                it = it->second.expired() ? mark.share->slices.erase(it) : std::next(it);
        }
    } else {
        c->slice = s;
    }
    return 0;
}

// Builds the scan tables of a slice whose records 0..n-1 all lie on one reference: false when they do not, or
// when that reference is not R (such slices are scanned one record at a time).
bool scanTables(CramSlice* s, int n, int R) {
    if (R < 0 || n <= 0 || s->scan_ends_none) return false;
    if (s->scan_ends.size() != size_t(n)) {
        const int X = s->crecs[0].ref_id;
        s->scan_ends.resize(size_t(n));
        s->scan_rec_ends.resize(size_t(n));
        int32_t m = INT32_MIN;
        for (int i = 0; i < n; ++i) {
            const CramRecord& r = s->crecs[size_t(i)];
            if (r.ref_id != X) {
                s->scan_ends.clear();
                s->scan_rec_ends.clear();
                s->scan_ends_none = true;
                return false;
            }
            const int32_t e = std::max(r.aend, r.apos);
            m = std::max(m, e);
            s->scan_ends[size_t(i)] = m;
            s->scan_rec_ends[size_t(i)] = e;
        }
    }
    return s->crecs[0].ref_id == R;
}

// Starts the current slice over for the range set on fd: past the leading records that the range scan would
// only count as skipped (records of the range's reference that end before its start), so that many small
// ranges over one slice cost a search each rather than a walk from its first record.
void rewindSlice(CramFd* fd, CramContainer* c) {
    c->curr_rec = 0;
    ++fd->stats.rewound;
    CramSlice* s = c->slice;
    const int R = fd->range_refid;
    const int n = std::min<int>(c->slice_rec, int(s->crecs.size()));
    if (!scanTables(s, n, R)) return;
    const int k = int(std::lower_bound(s->scan_ends.begin(), s->scan_ends.end(), fd->range_start) - s->scan_ends.begin());
    c->curr_rec = k;
    fd->stats.skipped += k;
}

}  // namespace

// The next record of the descriptor's range (all records without one); null at the end or on an error.
CramRecord* cram_next_record(CramFd* fd, CramSlice** slice, int* index) {
    for (;;) {
        CramContainer* c = fd->ctr;
        if (!c) {
            if (fd->eof) return nullptr;
            ScanStatus st;
            c = nextContainer(fd, st);
            if (!c) {
                if (st != kScanError) fd->eof = true;
                return nullptr;
            }
            fd->ctr = c;
        }
        if (c->slice && c->curr_rec < c->slice_rec) {
            CramRecord* cr = &c->slice->crecs[size_t(c->curr_rec)];
            if (fd->range_refid != -2) {
                if (cr->ref_id < 0 || cr->ref_id >= fd->range_refid) {
                    if (cr->ref_id != fd->range_refid) return nullptr;
                    // A record that covers no reference base counts its first position.
                    if (std::max(cr->aend, cr->apos) >= fd->range_start) {
                        *slice = c->slice;
                        *index = c->curr_rec++;
                        return cr;
                    }
                }
                // In a slice of the range's reference alone: past every record up to the next that reaches the range.
                const int n = std::min<int>(c->slice_rec, int(c->slice->crecs.size()));
                if (cr->ref_id == fd->range_refid && scanTables(c->slice, n, fd->range_refid)) {
                    const int32_t* e = c->slice->scan_rec_ends.data();
                    int j = c->curr_rec + 1;
                    while (j < n && e[j] < fd->range_start) ++j;
                    fd->stats.skipped += j - c->curr_rec;
                    c->curr_rec = j;
                    continue;
                }
                ++fd->stats.skipped;
                ++c->curr_rec;
                continue;
            }
            *slice = c->slice;
            *index = c->curr_rec++;
            return cr;
        }
        if (c->curr_slice < c->max_slice) {
            if (fd->eof) return nullptr;
            const int r = loadSlice(fd, c, c->curr_slice, nullptr, "Failure to decode slice\n");
            if (r < 0) return nullptr;
            if (r > 0) return nullptr;   // a slice of another reference than the range's
            continue;
        }
        // The container is done: keep it for a seek back, and go on after it. Its last slice is read again
        // should a seek come back to it, so that only one decoded slice lives while the file is walked.
        const int64_t end = containerEnd(c);
        fd->ctr = nullptr;
        releaseSlice(c);
        keepContainer(fd, c);
        if (fd->eof) return nullptr;
        if (cram_io_tell(fd->io) != end && cram_seek(fd, end, 0) < 0) {
            fd->err_flags |= CRAMFD_FILE_ERROR;
            return nullptr;
        }
    }
}

int cram_next_bam_record(CramFd* fd, bam1_t* b) {
    CramSlice* s = nullptr;
    int index = 0;
    CramRecord* cr = cram_next_record(fd, &s, &index);
    if (!cr) return -1;
    return cram_record_to_bam(fd->header, fd, s, cr, index, b);
}

int cramfd_read_record(CramFd* fd, bam1_t*& b) {
    if (!b) b = bam_init();
    return cram_next_bam_record(fd, b);
}

int cramfd_scan_to_unmapped(CramFd* fd) {
    for (;;) {
        CramSlice* s = nullptr;
        int index = 0;
        CramRecord* cr = cram_next_record(fd, &s, &index);
        if (!cr) return fd->err_flags ? -1 : 0;
        if (cr->ref_id < 0) {
            --fd->ctr->curr_rec;
            return 0;
        }
    }
}

int64_t cramfd_tell_raw(CramFd* fd) { return cram_io_tell(fd->io); }

int64_t cramfd_tell_voffset(CramFd* fd) {
    if (fd->mode == 'r' && fd->ctr) {
        const CramContainer* c = fd->ctr;
        if (!c->slice) return (c->offset << 16) + c->curr_slice;
        const int n = std::max(1, c->curr_slice);
        return (c->offset << 16) + n - (c->curr_rec < c->slice_rec ? 1 : 0);
    }
    return cramfd_tell_raw(fd) << 16;
}

int cramfd_seek_voffset(CramFd* fd, int64_t voffset) {
    return cramfd_seek_slice(fd, voffset >> 16, int(voffset & 0xffff), 0);
}

int cramfd_seek_slice(CramFd* fd, int64_t offset, int slice, int flags) {
    fd->eof = false;
    CramContainer* c = fd->ctr && fd->ctr->offset == offset ? fd->ctr : nullptr;
    if (!c) {
        if (fd->ctr) {
            fd->stats.dropped += remaining(fd->ctr);
            // A container read to its end keeps no decoded slice: a walk from one index chunk to the next
            // would otherwise hold two while it decodes the next one.
            if (remaining(fd->ctr) == 0 && fd->ctr->curr_slice >= fd->ctr->max_slice) releaseSlice(fd->ctr);
            keepContainer(fd, fd->ctr);
            fd->ctr = nullptr;
        }
        if (fd->ctr_kept && fd->ctr_kept->offset == offset) {
            c = fd->ctr_kept;
            fd->ctr_kept = nullptr;
        } else {
            if (cram_seek(fd, offset, 0) < 0) return -1;
            c = cram_read_container(fd);
            if (!c) {
                if (fd->err_flags) return -1;
                fd->eof = true;
                return 0;
            }
            if (c->num_records == 0) {
                // The end-of-file container (or an empty one): nothing to read from here.
                const int64_t end = containerEnd(c);
                cram_free_container(c);
                cram_seek(fd, end, 0);
                return 0;
            }
            if (readCompressionHeader(fd, c) < 0) {
                cram_free_container(c);
                return -1;
            }
        }
        fd->ctr = c;
    }
    int idx = slice;
    if (flags & 1) {
        idx = -1;
        for (int i = 0; i < c->num_landmarks; ++i)
            if (c->landmark[size_t(i)] == slice) idx = i;
        if (idx < 0) {
            fprintf(stderr,
                    "slice offset within container does not match to numbers in landmarks: container offset %lld, "
                    "slice offset %d\n",
                    static_cast<long long>(offset), slice);
            return -1;
        }
    }
    if (idx < 0) return -1;
    if (c->slice && c->curr_slice - 1 == idx) {
        rewindSlice(fd, c);
        return 0;
    }
    if (c->slice) fd->stats.dropped += remaining(c);
    if (c->num_landmarks == 0) return -1;
    if (idx >= c->num_landmarks) {
        fprintf(stderr, "Cram seek to container (@%ld) slice %d, beyond the number of slices %d. Seek to slice %d instead.\n",
                long(offset), idx, c->num_landmarks, c->num_landmarks - 1);
        idx = c->num_landmarks - 1;
    }
    const int r = loadSlice(fd, c, idx, "failed to read slice\n", "failed to decode slice\n");
    return r < 0 ? -1 : 0;
}

int cramfd_reposition(CramFd* fd, int refid, int64_t pos) {
    CramContainer* c = fd->ctr;
    if (!c || !c->slice) return 0;
    fd->range_refid = refid;
    fd->range_start = int(std::min<int64_t>(pos + 1, INT_MAX));
    fd->range_end = INT_MAX;
    const CramSliceHeader* h = c->slice->hdr;
    if (h->ref_seq_id == refid && h->ref_seq_start <= pos + 1 && pos + 1 < int64_t(h->ref_seq_start) + h->ref_seq_span) {
        rewindSlice(fd, c);
        return 1;
    }
    return 0;
}
