// Encoding of CRAM containers: records are queued into the descriptor's current container (copied into large
// aligned chunks), grouped into slices; a complete container is converted record by record into read features
// against the reference, its data-series codecs are chosen from the value counts, its slices become blocks that
// are compressed, and its compression header and container header fields are filled in. Written containers can
// be given their record counters at write time (renumbering), so that containers encoded elsewhere (on pool
// threads, or into chunk files of a sharded run) take their place in the output.
//
// Results are 0 on success and -1 on failure with the descriptor's error flags set; nothing throws.
// Threading: cram_queue_record and the writes run on the writer's thread; cram_encode_container touches only its
// container (statistics, metrics and tag tables of its own) and may run on a pool thread while the writer queues
// records into the next container.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

struct CramFd;
struct CramContainer;
struct CramEncodeData;
struct bam1_t;
class IOHandle;

// One .crai line of a written container: 0-based start; the container offset is the file position of the
// container header, the slice offset is counted from the end of that header.
struct CramIndexLine {
    int refid = 0;
    int start = 0;
    int span = 0;
    int64_t containerOffset = 0;
    int sliceOffset = 0;
    int sliceSize = 0;
};

// Queues one record; a container completed by it is encoded and written. 0 or -1.
int cram_queue_record(CramFd* fd, const bam1_t* b);
// Closes the open slice of the descriptor's current container (a no-op for a container already closed).
void cram_close_container(CramFd* fd, CramContainer* c);
// True when the container holds records-per-slice times slices-per-container records.
bool cram_container_full(const CramContainer* c);
int cram_load_container_ref(CramFd* fd, CramContainer* c, int first, int reload);
int cram_encode_container(CramFd* fd, CramContainer* c);
// Gives the encoded container its record counters from the descriptor's running count (re-encoding slice headers,
// moving landmarks and length by their growth). 0 or -1.
int cram_renumber_container(CramFd* fd, CramContainer* c);
// Writes an encoded container at the stream's position: whole (keep set: everything stays in memory; clear:
// the compression header and the slices' data blocks go out alone and are released, the container keeps what its
// header and slice headers need). 0 or -1.
int cram_write_encoded(CramFd* fd, CramContainer* c, bool whole);
// Writes a container whose blocks were written to a chunk stream: container header, then the compression header
// and slice data copied from src (at its current position), slice headers from memory. 0 or -1.
int cram_write_container_copy(CramFd* fd, CramContainer* c, IOHandle* src);
// The index lines of an encoded container for a container header written at offset (one per slice, one per
// reference run of a multi-reference slice). Valid until the container is freed.
void cram_container_index_lines(const CramContainer* c, int64_t offset, std::vector<CramIndexLine>& out);
// Total bytes of the container as written (header included), once encoded.
int64_t cram_container_written_size(CramFd* fd, const CramContainer* c);
// The reference handle a container's encode reads through (null: the descriptor's), for encodes on pool threads.
class CramRef;
void cram_set_container_ref(CramContainer* c, CramRef* ref);
// Appends every data container of in (standing at its first container) to out, slice data copied unchanged,
// record counters continued from out's; with index, writes the .crai line of each slice there. 0 or -1.
int cram_merge_file(CramFd* out, CramFd* in, FILE* index);
// Frees the encoding state of a container (called by cram_free_container).
void cram_free_encode_data(CramEncodeData* e);
// The descriptor's block compression metrics into a container, and back.
void cram_copy_metrics_to_container(CramFd* fd, CramContainer* c);
int cram_keep_container_metrics(CramFd* fd, CramContainer* c, bool force);
