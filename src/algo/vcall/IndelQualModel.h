// PCR indel error models: caps on a read's gap-open qualities given the repeat that follows a read position
// (its unit, the unit's length and the repeat count), so that indels inside long repeats cost less.
//
// `OriginalIndelQualModel` is a cap per repeat count computed from an error-rate factor (1, 2, 3 for the named
// models HOSTILE, AGGRESSIVE, CONSERVATIVE); `IndelQualCalTable` reads caps per repeat unit and count from a PCR
// indel model file (lines "context count insCap delCap"). Both are built once and read-only afterwards, so
// capGapQuals may run on many threads. Errors: the file reader throws std::runtime_error when the file cannot
// be opened or a context's repeat counts do not increase; lines that do not scan are reported on stderr and
// skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class IndelQualModel {
public:
    virtual ~IndelQualModel() = default;
    // May lower *insQual and *delQual, never raises them.
    virtual void capGapQuals(const char* unit, int32_t unitLen, int32_t count, uint8_t* insQual,
                             uint8_t* delQual) const = 0;
};

class OriginalIndelQualModel : public IndelQualModel {
public:
    // capTable[i] = max(10, round(40 - exp(i / (rate * pi)) + 1)) for i = 0..20; rate must be positive.
    void init(double pcrErrorRate);
    void capGapQuals(const char* unit, int32_t unitLen, int32_t count, uint8_t* insQual,
                     uint8_t* delQual) const override;

    std::vector<uint8_t> capTable;  // by repeat count, counts above 20 use entry 20
};

class IndelQualCalTable : public IndelQualModel {
public:
    explicit IndelQualCalTable(const char* path);
    void capGapQuals(const char* unit, int32_t unitLen, int32_t count, uint8_t* insQual,
                     uint8_t* delQual) const override;

    // Context text -> (insertion cap, deletion cap) for repeat counts 1, 2, ...; longer counts use the last.
    std::map<std::string, std::vector<std::pair<uint8_t, uint8_t>>> table;
};
