// One UMI family prepared for error-model training or consensus: its reads, soft clips, and the family's
// consensus alignment over the window it covers (states, CIGAR, kept insertions, repeat mask).
//
// Ownership: a datum points to reads it does not own; they must outlive it. Threading: one thread at a time;
// prepare is not safe to call concurrently on one datum. No errors.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/umi/ConsensusAlignment.h"
#include "algo/umi/UMIErrorModel.h"

namespace UMI_MODEL {

class UMIErrorModel::Datum {
public:
    virtual ~Datum() = default;
    virtual int size() const = 0;
    virtual void prepare() = 0;
    virtual int readflag() const = 0;
};

class UMIErrorModel::DatumWithReads : public UMIErrorModel::Datum {
public:
    DatumWithReads(const ErrorModelParam* owner, const std::vector<Read*>& reads);
    // The datum of another family, as a new one would be, with its lists keeping their room.
    void reset(const ErrorModelParam* newOwner, const std::vector<Read*>& newReads);

    int size() const override { return (int)reads.size(); }
    // Builds the consensus alignment once (again while it stays empty).
    void prepare() override;
    int readflag() const override { return readflag_; }

    const ErrorModelParam* owner;
    std::vector<Read*> reads;
    int32_t readflag_ = 0;
    int64_t start = 0, end = 0;
    std::vector<std::pair<int, int>> clips;
    std::vector<uint8_t> states;
    std::vector<uint32_t> cigar;
    UMI_CONSENSUS::InsertionSet insertions;
    std::vector<uint8_t> repeatMask;
    int32_t consLen = 0;
};

// (leading, trailing) soft-clip lengths of a CIGAR, hard clips skipped.
std::pair<int, int> softClipLengths(const uint32_t* cigar, int n);

}  // namespace UMI_MODEL
