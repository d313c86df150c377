// HaplotypeLess: the order in which the haplotype callers and the feature-graph assembler list candidate
// haplotypes: reference-flagged first, then higher score, then shorter, then bases in byte order. Beside it
// formatClipDebug, the one-line text of a read-sequence list entry in the callers' assembly traces.
//
// Scores are compared as score x 1,000,000 truncated toward zero to a 64-bit integer, so scores that differ by
// less than a millionth can tie; a colour of thousands of supporting reads still orders by its score. A strict
// weak order (two reference-flagged haplotypes go on to the later keys), meant for std::stable_sort so that
// equal haplotypes keep their input order. Pure function; safe on any thread.
#pragma once

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadSequenceList.h"

#include <string>

bool HaplotypeLess(const Haplotype* a, const Haplotype* b);

// "name:start-stop:(windowStart,windowStop):count:bases[start, stop):r" (last character '-' unless the entry
// is the reference); "" for an entry without a name.
std::string formatClipDebug(const GRAPH::ReadSequence& entry);
