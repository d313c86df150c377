// Delivering each read once, by its start, when steps and pieces cut the genome.
//
// An engine that counts reads (rather than positions) takes, at each step, the reads overlapping the step and
// keeps only those whose alignment start lies at or after a lower bound. Inside a work item the bound is the
// step's start, so a read overlapping several steps is counted by the one holding its start. At the first step of
// a work item (an interval or a whole contig of the driver's work list) reads that start before the item but
// reach into it must be counted too, once: the bound is then 0, or the end of the previous work item when that
// one lies on the same contig (its reads starting there were counted by it).
#pragma once

#include <cstdint>
#include <string>

struct AlgoContext;

// The lower bound of read starts for the step of the context's current piece that begins at stepStart.
uint32_t readStartLowerBound(const AlgoContext& ctx, uint32_t stepStart);

// Where the read fetch of the step ending at stepEnd ends. Records may start at or after their contig's end
// (samtools reads, indexes and counts them): the last step of a whole contig (no interval list) reaches past
// every position, so that the algos that copy or count reads take them too. Elsewhere it is stepEnd.
uint32_t readFetchEnd(const AlgoContext& ctx, uint32_t stepEnd);

// Placed reads that an algo leaves out because they do not fit their contig (they start at or run past its end)
// are noted here, so that the run warns once with their count and the first one's name instead of losing them
// in silence. A read is counted once however many algos leave it out (by name and first/second-of-pair flags).
// Any thread may note; takeUnfittedReads returns the count and name and starts over.
void noteUnfittedRead(const char* name, uint16_t flag);
uint64_t takeUnfittedReads(std::string* firstName);
