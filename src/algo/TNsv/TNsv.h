// TNsv: the read walk of the tumor/normal structural-variant caller.
//
// The algo walks a tumor/normal pair piece by piece and writes two kinds of evidence lines per piece into
// temporary files: consensus soft-clip junctions (data lines) and abnormal read pairs (mate lines). merge feeds
// the pieces, in genome order, to two external sorters; close leaves two coordinate-sorted, bgzipped and indexed
// evidence files at `data_tmp_output` and `mate_tmp_output`, the input of the detection stages.
//
// Evidence line formats (a contract with the detection stages):
//   data: CHROM POS * * * * * end=;rct=;type=;ref=;alt=;tmapq=;rd=
//   mate: CHROM(mate contig) POS(mate pos + 1) name * * flag * AR=;TN=;OR=;aprrname=;aprpos=;aprmapq=;aprend=
//
// The algo is hidden (group word "__INTERNAL__"); `--algo TNsv` still works. The caller that embeds it builds it
// with the second constructor and reads back the parameter block, tumor_index and the two evidence paths.
//
// Ownership: the algo owns its two sorters (null before init and after close). Engines share only read-only
// fields of the algo; each engine owns its piece's two FILE handles and closes them on every path.
// Threading: one engine per walker thread; merge and close run on the merger/main thread only. Read comparisons
// of a step with many junctions run as tasks of the run's pool.
// Errors: option and set-up errors are InvalidArgument (exit 1); write and close failures RuntimeError
// "Failed to write to file %s: %s". A failing run removes the evidence files it was writing.
//
// Readers of the detection driver's description know some of these names under other words:
//   packed = bases, tail_len = anchorLen (INFO ref), head_len = clipLen (INFO alt), junctionKmer/tailKmer/headKmer
//   = seedKeys[0..2], available = active, pmuGroup = group, kmerOffset = seedPos, rct = readCount,
//   tmapq = mapqSum, rd = depth; PackedBaseArena = WordPool, PackHitBases = PackSeq, HitClipSeq/HitAnchorSeq/
//   HitJunctionBase = UnpackHead/UnpackTail/JunctionBase, BuildHitKmerIndex = BuildKmerIndex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/algo.h"

class Read;
class VcfSorter;

class TNsv : public Algo {
public:
    // The parameter block of the walk and of the detection stages; plain data.
    struct OncoSVAlgoParam {
        int32_t max_locus_gap = 0;
        int32_t min_read_support = 3;
        int32_t max_seq_padding = 150;
        int32_t min_mut_len = 10;
        int32_t init_min_read_support = 1;
        int32_t gaptolinit = 20;
        int32_t SVIntrusionThres = 10;
        int32_t MinSVSize = 150;
        int32_t MaxSVSize = 1000000;
        int32_t MinMutLen = 40;
        int32_t MinReadSupport = 8;
        int32_t InitMinMutLen = 70;
        int32_t InitMinReadSupport = 5;
        int32_t minMatchLen = 40;
        int32_t minReadPairSupport = 10;
        int32_t isize_margin = 500;
        int32_t min_maq_sv = 6;
        int32_t syn_mode = 0;
        int32_t min_isize = -500;
        int32_t max_isize = 1000;
        int32_t pairend_mode = 1;
        int32_t detect_min_read_support = -1000;
        char min_maq_sv_set = 0;
        char MaxSVSize_set = 0;
        char MinSVSize_set = 0;
        char SVIntrusionThres_set = 0;
        uint32_t read_flag_bits = 0x360604;
        uint32_t read_flag_fixed = 0x360204;
        std::string read_flag_mask;
        std::string sv_type;

        void finalize() {}
    };

    class Engine;
    class Result;

    TNsv(const AlgoContext& ctx, int argc, char** argv);
    // The embedding caller's constructor: strings = normal sample, tumor sample, output, data path, mate path.
    TNsv(const AlgoContext& ctx, const char* name, const OncoSVAlgoParam& param, const std::string strings[5]);
    ~TNsv() override;

    void init() override;
    void close() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void listFiles(std::vector<std::string>& outputs, std::vector<std::string>& inputs) const override;
    // A 128th of the work (50 kb - 1 Mb), so that a few megabases still spread over every walker.
    uint32_t pieceLengthHint(uint64_t workBases) const override;

    void applyOptions(const std::map<std::string, std::string>& options, int argc, char** argv, bool strict);
    void checkInputs();

    OncoSVAlgoParam param;
    std::string tumor_sample;
    std::string normal_sample;
    int32_t tumor_index = -1;
    int32_t normal_index = -1;
    std::string output;
    std::string mate_tmp_output;
    std::string data_tmp_output;
    VcfSorter* data_sorter = nullptr;
    VcfSorter* mate_sorter = nullptr;

    // Sample index of every read group (by ReadGroup::index): true for the tumor.
    std::vector<char> tumorGroup;
    bool isTumor(const Read* r) const;

private:
    void removeOutputs();
    bool closed_ = false;
};

class TNsv::Result : public Algo::Result {
public:
    std::string dataPath;
    std::string matePath;
};

// Strict 32-bit number of a TNsv option: "<algo>: Invalid value for <option>: <text>" otherwise.
int32_t parseSvOptionInt(const std::string& algo, const char* option, const char* text);
