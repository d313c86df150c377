// The .crai index of CRAM files: gzip-compressed text lines, one per slice (or per reference run of a
// multi-reference slice), "refid start span container_offset slice_offset slice_size".
//
// A loaded index is an array of slots indexed by reference id + 1; each slot holds its entries as a
// containment tree (an entry lying within the one read before it is nested in it). Region queries give chunks
// of CRAM virtual offsets (container offset * 65536 + slice number, end exclusive). Plain functions over
// malloc'ed arrays; a loaded index is read-only and may be shared by threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct CramFd;

struct CramIndexEntry {
    int nslice = 0;
    int nalloc = 0;
    CramIndexEntry* e = nullptr;   // nested entries
    int refid = 0;
    int start = 0;                 // 1-based
    int end = 0;                   // 1-based, inclusive
    int spare = 0;
    int slice = 0;                 // slice offset within the container
    int len = 0;                   // slice size
    int64_t offset = 0;            // container offset
    int slice_no = 0;              // slice index within the container
};

// The slice number of a .crai line from the previous line's container and slice offsets (all updated): the
// previous number (+1 when the slice offset differs) in the same container, else 0.
int craiSliceNumber(int64_t container, int slice, int64_t& prevContainer, int& prevSlice, int& sliceNo);
// Loads path + ".crai" (no-op when *idx is already loaded); 0 or -1.
int cram_index_read(CramIndexEntry** idx, int* n, const char* path);
// Parses .crai text (uncompressed lines) into a new index; 0 or -1.
int cram_index_parse(CramIndexEntry** idx, int* n, const std::string& text);
void cram_index_free(CramIndexEntry* idx, int n);
CramIndexEntry* cram_index_query(CramIndexEntry* idx, int n, int refid, int pos, CramIndexEntry* from);
// Merged chunks of the entries overlapping [start + 1, end] of refid (refid -1: every unmapped slice, open-ended).
int cramIndexQueryChunks(CramIndexEntry* idx, int n, int refid, int64_t start, int64_t end, CramIndexEntry* first,
                         std::vector<std::pair<uint64_t, uint64_t>>& chunks);
int cram_index_seek(CramFd* fd, int refid, int pos);
// Reads the whole file from the descriptor's first container and produces the .crai text; 0 or -1.
int cram_index_build_text(CramFd* fd, std::string& text);
// Builds path + ".crai"; 0 or -1.
int cram_index_build(CramFd* fd, const char* path);
// Writes .crai text gzip-compressed; 0 or -1 (errno set).
int cram_index_write(const std::string& file, const std::string& text);
