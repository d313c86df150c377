// The primer-trimming transforms over TrimPrimer (TrimPrimer.h):
//   TrimPrimerReadTransform - a read transform, created by name ("TrimPrimerReadTransform,amplicon_table=...",
//     e.g. through the driver's --read_filter) and not listed in the help. Matched reads come back as a new
//     BAMRead with the amplicon tag and their primer bases trimmed (default: qualities set to trim_base_qual);
//     unmatched, unmapped, secondary and supplementary reads are dropped unless discard_unmatched=0.
//   TrimPrimerRawReadTransform - the same on raw records in place (default: soft clipping; unmatched mapped
//     records are kept as unmapped). Made by createTrimPrimerAndFixmate and used one template at a time by
//     trimPrimerAndFixmate, which then repairs the mate fields of the template.
//
// Views: ReadLiteOnRead and ReadLiteOnBam show a Read or a raw record to the matcher.
// Ownership: each transform owns its TrimPrimer; clones own TrimPrimer clones and must go before the master.
// Threading: one clone per walker. Errors: creation fails as TrimPrimer::parseOptions/init do; the factory
// throws RuntimeError; per-record processing never fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/amplicon/TrimPrimer.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"

class ReadLiteOnRead : public ReadLite {
public:
    explicit ReadLiteOnRead(const Read& r);
    const char* name() const override { return r_.name; }
    const char* contigName() const override { return r_.contigName(); }
    const char* mateContigName() const override { return r_.mateContigName(); }
    int length() const override { return r_.len; }
    uint32_t flags() const override { return r_.flag; }
    const char* bases() override { return r_.getBases(); }
    uint32_t start() const override { return r_.pos; }
    uint32_t end() const override { return r_.end; }
    uint32_t mateStart() const override { return r_.mpos; }
    int insertSize() const override { return r_.isize; }
    int leadingSoftClip() const override { return lead_; }
    int trailingSoftClip() const override { return trail_; }

private:
    const Read& r_;
    int lead_ = 0, trail_ = 0;
};

class ReadLiteOnBam : public ReadLite {
public:
    // contigs: the reference contig list by tid (may be null: no names).
    ReadLiteOnBam(const std::vector<Contig>* contigs, const bam1_t* b);
    const char* name() const override { return bam_get_qname(b_); }
    const char* contigName() const override { return nameOf(b_->core.tid); }
    const char* mateContigName() const override { return nameOf(b_->core.mtid); }
    int length() const override { return b_->core.l_qseq; }
    uint32_t flags() const override { return b_->core.flag; }
    const char* bases() override;
    uint32_t start() const override { return (uint32_t)b_->core.pos; }
    uint32_t end() const override { return end_; }
    uint32_t mateStart() const override { return (uint32_t)b_->core.mpos; }
    int insertSize() const override { return b_->core.isize; }
    int leadingSoftClip() const override;
    int trailingSoftClip() const override;

private:
    const char* nameOf(int32_t tid) const;
    const std::vector<Contig>* contigs_;
    const bam1_t* b_;
    uint32_t end_;
    std::string bases_;
    bool decoded_ = false;
};

class TrimPrimerReadTransform : public ReadFilter {
public:
    explicit TrimPrimerReadTransform(const char* name);
    ~TrimPrimerReadTransform() override;
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop) override;
    ReadFilter* clone(FAHandle* reference) const override;
    static void usage(const char* name);

    TrimPrimer* trimPrimer() const { return tp_; }

private:
    TrimPrimer* tp_;  // owned
};

class TrimPrimerRawReadTransform : public RawReadFilter {
public:
    explicit TrimPrimerRawReadTransform(const char* name);
    ~TrimPrimerRawReadTransform() override;
    bam1_t* apply(bam1_t* b, int input) override;
    bool parseOptions(const char* options) override;
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop) override;
    RawReadFilter* clone(FAHandle* reference) const override;

    TrimPrimer* trimPrimer() const { return tp_; }
    std::string name;

private:
    TrimPrimer* tp_;  // owned
};

using RawTransformHolder = std::unique_ptr<RawReadFilter>;

// Makes the raw transform "TrimPrimerAndFixmate" into holder, parses the options and initialises it against the
// reference. Throws RuntimeError "Failed to create TrimPrimerAndFixmate" (bad options) or "Failed to initialize
// TrimPrimerAndFixmate"; the holder keeps the transform either way.
void createTrimPrimerAndFixmate(RawTransformHolder& holder, FAHandle* reference, const char* options);
// A holder with a clone of the holder's transform, for one walker.
RawTransformHolder cloneRawTransformHolder(const RawTransformHolder& holder, FAHandle* reference);
// Trims the n records of one template in place and repairs their mate fields. dropped[i] becomes 1 for a record
// the transform drops (it stays in the array and still takes part in the repair), else 0. Returns the number
// kept.
int trimPrimerAndFixmate(const RawTransformHolder& holder, bam1_t** records, int n, int* dropped);
