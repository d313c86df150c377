// Normalisation of reads from flow-based sequencers, whose error model is carried in per-base aux fields
// ("tp": B array of homopolymer length changes, optional "t0": per-base text probabilities) rather than in the
// usual insertion and deletion qualities.
//
// Conversion mode fills BI and BD per homopolymer run from tp, t0 and the base qualities, optionally keeps the
// incoming qualities in OQ, and replaces the base qualities by a flat value or by min(BI, BD). Restore mode
// (use_oq) puts the OQ qualities back and removes the flow-derived fields. Reads are changed in place; the
// filter never drops or replaces a read. extraBytes() asks the read cache for the room the added fields need,
// so that they are normally appended without moving the record.
//
// Every quality written stays a valid SAM quality: tag characters within '!'..'~' and base qualities within
// 0..93, whatever the options or the input ask for (larger values are clamped).
//
// Threading: the filter holds only its options; each walker uses its own clone.
// Errors: option errors are printed and fail parseOptions. Tag lengths that disagree with the read length raise
// RuntimeError from apply before anything is changed.
#pragma once

#include "readdata/reads/ReadFilter.h"

class UltimaReadFilter : public ClonableReadFilter<UltimaReadFilter> {
public:
    enum : unsigned { KEEP_OQ = 1, USE_OQ = 2, REMOVE_BI_BD = 4, REMOVE_OQ = 8 };

    explicit UltimaReadFilter(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    size_t extraBytes(const ReadGroup* rg, const bam1_t* b, size_t sumSoFar) const override;
    static void usage(const char* name);

    int flat_base_qual = -1;  // > 0: flat base quality; 0: keep; < 0: min(BI, BD) of the base
    int flat_ins_qual = 40;   // initial BI quality
    int flat_del_qual = 40;   // initial BD quality
    unsigned flags = 0;       // KEEP_OQ, USE_OQ, REMOVE_BI_BD, REMOVE_OQ
};
