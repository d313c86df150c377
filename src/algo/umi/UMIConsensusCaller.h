// The consensus caller of UMI families: one read group (the reads of one molecule strand, or the strand
// consensus reads of both strands in duplex mode) becomes one consensus record with bases, qualities, CIGAR,
// position and the base insertion and deletion qualities in BI and BD, called under the trained error models
// (or a default model of the post-UMI rate).
//
// A group of one read (or one whose representative is unmapped) is copied, its qualities mapped through the
// model's one-observation table; a group whose reads share one 5' position and CIGAR is called column by
// column on that alignment; every other group is called on consensus states voted from its reads. Qualities
// are capped at 93.
//
// Ownership: the caller borrows its parameters and models (the UMI context owns them) and owns its default
// model and quality tables. Records appended to an output queue belong to the queue's owner.
// Threading: immutable after construction; callConsensus may run on many threads at once, each with its own
// scratch workspace (one per thread, grown and never shrunk). Calls must not share an output queue, a counter
// block or a likelihood record.
// Errors: none; an empty group appends nothing. Reads must be BAMReads.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/ErrorModel.h"

class Read;
struct bam1_t;
struct UMIParam;
struct ConsensusStat;
namespace UMI_MODEL {
class UMIErrorModel;
}

// Per-read likelihoods a call can return and a later (duplex) call takes as prior: 4 values per consensus
// position (true A, C, G, T) and dim values per position of the indel states. Unnormalised.
struct ConsensusLikelihoods {
    std::vector<double> base;
    std::vector<double> indel;
};

// One of the two blocks of four counters of ConsensusStat (single strand or duplex).
struct ConsensusCounters {
    int64_t* nobs;
    int64_t* nsub;
    int64_t* nins;
    int64_t* ndel;
    static ConsensusCounters single(ConsensusStat& s);
    static ConsensusCounters duplex(ConsensusStat& s);
};

class UMIConsensusCaller {
public:
    struct BQLookupMap {
        std::map<const UMI_MODEL::BaseErrorModel*, std::unique_ptr<uint8_t[]>> data;
        // out[i] = the model's table at raw[i]; the model must have a table.
        void lookup(const UMI_MODEL::BaseErrorModel* model, const uint8_t* raw, uint8_t* out, int n) const;
    };

    UMIConsensusCaller(const UMIParam* param, UMI_MODEL::UMIErrorModel* baseModel,
                       UMI_MODEL::UMIErrorModel* indelModel);
    virtual ~UMIConsensusCaller();
    UMIConsensusCaller(const UMIConsensusCaller&) = delete;
    UMIConsensusCaller& operator=(const UMIConsensusCaller&) = delete;

    // Appends at most one record to out and returns the number appended (0 only for an empty group). range
    // bounds the consensus on the reference; INT64_MIN / INT64_MAX leave a side open. priors: one record per
    // read (duplex calls); likelihoods: receives the group's likelihood rows.
    virtual int callConsensus(const std::string& name, const std::pair<int64_t, int64_t>& range,
                              const std::vector<Read*>& reads, const std::vector<ConsensusLikelihoods*>* priors,
                              std::deque<bam1_t*>& out, ConsensusCounters counts,
                              ConsensusLikelihoods* likelihoods) const;
    // The consensus of a group of read pairs: one merged record when merge is set (and skip_overlap_consensus
    // is not), else one record of the first mates and one of the second mates. Returns the records appended.
    virtual int consensusPairOverlap(const std::string& name, const std::pair<int64_t, int64_t>& range,
                                     const std::vector<std::pair<Read*, Read*>>& pairs, int merge,
                                     std::deque<bam1_t*>& out, ConsensusCounters counts,
                                     std::vector<ConsensusLikelihoods>* likelihoods) const;

    // The model paths choose for a group of size n and readflag (0, 1 or 2).
    const UMI_MODEL::BaseErrorModel* groupBaseModel(int n, int readflag) const;
    const UMI_MODEL::IndelErrorModel* groupIndelModel(int n, int readflag) const;

    // Bases and qualities of L positions from the likelihoods (4 per position) and counts; f is the share of
    // the observations counted. Strings get L + 1 bytes (the bases end with a zero byte).
    void callBases(const double* likelihoods, const int32_t* counts, int L, double f, std::vector<char>& bases,
                   std::vector<uint8_t>& quals, ConsensusCounters counts_) const;
    // BI and BD texts (phred + 33) of L positions; rows and counts hold dim values per position (null: the
    // priors alone, computed once). repeats (may be null): L bytes, 1 where a position's row and counts are
    // those of the position before (collectIndelObservations' marks); the rows are then not compared.
    void callIndelQuals(const UMI_MODEL::IndelErrorModel& model, const double* rows, const int32_t* countRows, int L,
                        std::vector<char>& bi, std::vector<char>& bd, ConsensusCounters counts,
                        const uint8_t* repeats = nullptr) const;

    int32_t base_qual_cap = 93;
    int32_t ins_qual_cap = 93;
    int32_t del_qual_cap = 93;
    const UMIParam* param;
    UMI_MODEL::UMIErrorModel* base_model;
    UMI_MODEL::UMIErrorModel* indel_model;
    BQLookupMap bq_tables;
    // The model of the groups the base model leaves out. Its table of overlapping pairs (34 MB) is built when a
    // group first needs the model: with trained models none may.
    UMI_MODEL::SimpleBaseErrorModelWithLookupTable* default_model;

private:
    mutable std::once_flag default_pairs_built;
    void addTable(const UMI_MODEL::BaseErrorModel* model);
    int copyPath(const std::string& name, const std::vector<Read*>& reads, std::deque<bam1_t*>& out,
                 ConsensusCounters counts, ConsensusLikelihoods* likelihoods) const;
    int sharedPath(const std::string& name, const std::vector<Read*>& reads, std::deque<bam1_t*>& out,
                   ConsensusCounters counts, ConsensusLikelihoods* likelihoods) const;
    int statePath(const std::string& name, const std::pair<int64_t, int64_t>& range, const std::vector<Read*>& reads,
                  const std::vector<ConsensusLikelihoods*>* priors, std::deque<bam1_t*>& out,
                  ConsensusCounters counts, ConsensusLikelihoods* likelihoods) const;
};

// Phred value of an error probability, rounded half to even and limited to cap (an error of 0 gives cap).
int consensusPhred(double e, int cap);
// The same values from a table of the rounding edges (the logarithm only next to an edge).
int consensusPhredTabled(double e, int cap);

// The consensus of a group whose reads skip reference sections (N operations): one consensus per section,
// joined into one record appended to out. False (nothing appended) when the group is empty, has no skip, or
// its skips do not line up into sections that each yield a consensus; the regular consensus is built then.
bool consensus_with_Nsections(UMIConsensusCaller* caller, const std::string& name,
                              const std::pair<long int, long int>& range, const std::vector<Read*>& reads,
                              std::deque<bam1_t*>& out, ConsensusStat& stat);

// Whether two mates carry the same insertions and deletions inside their overlap (true when they do not
// overlap).
bool matesAgreeOnIndels(const Read* a, const Read* b);
