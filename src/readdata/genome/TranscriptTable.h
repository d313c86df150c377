// RefSeqTable: the coding transcripts of a gene annotation table in the UCSC refGene layout, for the coverage
// metrics' per-gene coverage. It answers, for a target region, which transcripts (or genes) have an exon
// overlapping it.
//
// Ownership: the table owns its transcripts and genes; Transcript::gene and Gene::transcripts refer into it, so
// they stay valid while the table lives (the containers are node-based and never move their elements).
// Threading: load() from one thread; queries are const and may run from many threads at once.
// Errors: load() returns false after one message on the standard error stream; earlier lines stay loaded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct Transcript {
    int32_t bin = 0;
    int32_t strand = 1;  // -1 for "+", 1 otherwise
    int32_t txStart = 0;
    int32_t txEnd = 0;
    int32_t cdsStart = 0;
    int32_t cdsEnd = 0;
    int32_t exonCount = 0;
    std::vector<int32_t> exonStarts;
    std::vector<int32_t> exonEnds;
    std::vector<int32_t> exonFrames;
    int32_t score = 0;
    int32_t cdsStartStat = 0;
    int32_t cdsEndStat = 0;
    std::string name;
    std::string chrom;
    const int32_t* gene = nullptr;  // the id of its Gene

    // Whether an exon overlaps the 0-based half-open region [start, end).
    bool overlapsExon(int32_t start, int32_t end) const;
};

struct Gene {
    int32_t id = -1;
    std::string name;
    std::vector<const Transcript*> transcripts;
};

class RefSeqTable {
public:
    RefSeqTable() = default;
    RefSeqTable(const RefSeqTable&) = delete;
    RefSeqTable& operator=(const RefSeqTable&) = delete;

    bool load(const std::string& path);
    // Transcripts of the contig with an exon overlapping [start, end), in file order; false when none (or no
    // such contig).
    bool findTranscripts(const std::string& contig, int32_t start, int32_t end,
                         std::vector<const Transcript*>& list) const;
    // The gene ids of those transcripts, each gene once unless repeats are allowed.
    bool collectOverlaps(const std::string& contig, int32_t start, int32_t end,
                         std::vector<const int32_t*>& list, bool allowRepeats) const;

    std::map<std::string, std::vector<const Transcript*>> byContig;
    std::map<std::string, Gene> byGene;
    std::vector<const Gene*> genes;
    int32_t totalTranscripts = 0;
    int32_t totalExons = 0;

private:
    std::deque<Transcript> transcripts_;
};
