// The read models of `PairHMM`: how one read becomes the engine's per-position probabilities, and how the
// read's row of likelihoods is tidied once every haplotype is done.
//
// - `IndelModel` (pileup indel genotyping): constant gap continuation, gap opening from the read's BI/BD tags or
//   by homopolymer run length; base qualities as they are.
// - `HaploModel` (haplotype callers): per-base gap qualities from the read, capped by quality limits and by an
//   optional PCR indel error model; mapping-quality and base-quality floors; a mismapping floor on the row and
//   the poorly-modelled mark (a NaN with its sign clear in the row's first value).
// - `TumorNormalModel`: one HaploModel for the normal sample's reads and one for all others.
//
// A model is configured once (setParams, which prints refused values to stderr and returns false) and is then
// read-only; prepareRead and finishRead run concurrently and write only to the engine and row they are given.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/IndelQualModel.h"
#include "algo/vcall/PairHMM.h"

class IndelModel : public PairHMM::Model {
public:
    IndelModel(uint8_t gapOpenQual, uint8_t gapContQual);
    bool setParams(const std::map<std::string, double>& params) override;
    int32_t adjustLength(int32_t readLen) const override { return readLen; }
    int32_t prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRead(const ReadClip&, double*, int32_t, int32_t) const override {}

    std::vector<uint8_t> gapOpenTable;  // by homopolymer run length, 19 and up use the last entry
    uint8_t indelGOP;
    uint8_t indelGCP;

private:
    void buildTable();
};

class HaploModel : public PairHMM::Model {
public:
    HaploModel() = default;
    bool setParams(const std::map<std::string, double>& params) override;
    int32_t adjustLength(int32_t readLen) const override { return 4 * readLen; }
    int32_t prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRead(const ReadClip& clip, double* row, int32_t K, int32_t refIndex) const override;

    std::unique_ptr<IndelQualModel> indelQualModel;
    uint8_t insQualCap = 255;
    uint8_t delQualCap = 255;
    uint8_t constantGCP = 10;
    uint8_t mapQualCap = 0;  // 0: the read's own mapping quality
    uint8_t baseQualThresh = 18;
    double log10MismapRate = -4.5;
    double maxErrorRatePerBase = 0.02;
    double maxErrorsForRead = 2.0;
    double log10QualPerBase = -4.0;
    int32_t filterPoorlyModeledRead = 1;
    int32_t useSymmetricalCap = 0;
};

class TumorNormalModel : public PairHMM::Model {
public:
    explicit TumorNormalModel(int32_t normalIndex);
    // Keys "normal:K" and "tumor:K" go to one sub-model, others to both; the normal map is applied only when
    // the tumor one was accepted.
    bool setParams(const std::map<std::string, double>& params) override;
    int32_t adjustLength(int32_t readLen) const override { return 4 * readLen; }
    int32_t prepareRead(const ReadClip& clip, PairHMM::Engine& engine, bool debug) const override;
    void finishRead(const ReadClip& clip, double* row, int32_t K, int32_t refIndex) const override;

    int32_t normalIndex;
    HaploModel tumor;
    HaploModel normal;

private:
    const HaploModel& pick(const ReadClip& clip) const;
};

// The repeat that starts right after position j of bases[0..n) (0 <= j <= n-2): the shortest unit of 1 to 8
// bases with two forward copies (else one base, once), its copies forward plus the copies ending at j.
void findRepeatAfter(const char* bases, int n, int j, int& unitLen, int& count);
