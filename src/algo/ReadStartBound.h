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

struct AlgoContext;

// The lower bound of read starts for the step of the context's current piece that begins at stepStart.
uint32_t readStartLowerBound(const AlgoContext& ctx, uint32_t stepStart);
