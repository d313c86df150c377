#include "algo/assembler/GenomeLoc.h"

#include "algo/assembler/Cigar.h"

#include <cstdio>

std::string GenomeLoc::toString() const {
    assemblerCheck(contigName != nullptr, "contigName");
    char buf[1024];
    snprintf(buf, sizeof buf, "%s:%d-%d", contigName, start + 1, end);
    return buf;
}
