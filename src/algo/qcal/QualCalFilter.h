// QualCalFilter: the read transform that applies a recalibration table to every read as it enters the read
// cache ("QualCalFilter,table=FILE[,prior=,min_qual=,indel=,levels=,rounding_down=,keep_oq=]"), adding and
// rewriting the BI/BD indel qualities and optionally saving the incoming qualities in OQ; or, in its use_oq form,
// restoring the qualities saved in OQ. The driver's -q option creates it with "table=" and the path.
//
// Every filter registers its table in one process-wide table registry; the first init() maps the read groups of
// the merged header onto the tables (a read group claimed by two tables fails the run) and builds the tables'
// lookup arrays on the pool. Records are rewritten in place: extraBytes() asks the read cache for room for the
// fields the filter adds.
//
// Ownership: the registry owns the tables (deleted at exit); filters and their clones (copies) only point at them.
// Threading: creation and init on the main thread; apply on walker clones, reading the registry without locks.
// Errors: option errors print "<name>: ..." and fail the parse; a table that cannot be loaded throws
// InvalidArgument; BI/BD/OQ fields whose length differs from the read raise RuntimeError in apply.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/reads/ReadFilter.h"

struct bam1_t;

namespace qcal {

class ReadQualCal;

class QualCalFilter : public ClonableReadFilter<QualCalFilter> {
public:
    enum : int { NO_INDEL = 1, KEEP_OQ = 2, USE_OQ = 4, REMOVE_BI_BD = 8, REMOVE_OQ = 16 };

    explicit QualCalFilter(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop) override;
    size_t extraBytes(const ReadGroup* rg, const bam1_t* b, size_t sumSoFar) const override;
    static void usage(const char* name);

    // Forgets every registered table and the read-group map (for tests that build several runs in one process).
    static void resetTableRegistry();

    ReadQualCal* table = nullptr;  // owned by the registry
    int tableNumber = -1;
    int options = 0;

private:
    void rewrite(Read& read, bam1_t* b, bool* moved);
};

}  // namespace qcal
