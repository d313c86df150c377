// Which reads the calling thread's walker owns.
//
// A walker takes into its read cache every read that overlaps its piece of the genome, so a read that starts
// in one piece and reaches into the next goes through the read filters of two walkers. A filter that counts
// reads (statistics reported at the end of a run) counts only the reads its thread owns, so that the counts do
// not depend on how the genome was cut or on the number of threads.
//
// Threading: the range is per thread. The driver's walker sets it for each piece it works on and clears it when
// done; on a thread where it was never set (tests, tools, unplaced reads), every read is owned.
#pragma once

#include <cstdint>

// Reads that start in [start, end) of the current piece's contig are owned.
void setOwnedReadRange(uint32_t start, uint32_t end);
void clearOwnedReadRange();
bool ownsReadAt(uint32_t pos);
