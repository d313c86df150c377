// Locus: a 0-based position on the current contig. Passed by value; ranges of loci are half-open.
#pragma once

#include <cstdint>

typedef uint32_t Locus;
