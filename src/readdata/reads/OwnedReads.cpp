/*
 * Keeps one half-open position range per thread and tests read starts against it; without a range
 * every position counts as owned.
 */
#include "readdata/reads/OwnedReads.h"

namespace {

struct OwnedRange {
    bool set = false;
    uint32_t start = 0, end = 0;
};
thread_local OwnedRange ownedRange;

}  // namespace

void setOwnedReadRange(uint32_t start, uint32_t end) { ownedRange = {true, start, end}; }
void clearOwnedReadRange() { ownedRange = OwnedRange(); }
bool ownsReadAt(uint32_t pos) { return !ownedRange.set || (pos >= ownedRange.start && pos < ownedRange.end); }
